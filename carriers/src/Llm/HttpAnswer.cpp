// The answer reader: a head read line by line as curl reads it, the body unframed and its
// content coding undone as its bytes come, held once; and the answer's framing, read alike by
// both clients.

#include "Llm/HttpAnswer.hpp"

#include "Support/Ascii.hpp"
#include "Support/FieldList.hpp"
#include "Support/Utf8.hpp"

#include <zlib.h>

#include <array>
#include <limits>
#include <new>
#include <utility>

namespace llm {
namespace {

// A chunk's size line is read as curl reads it, within 1024 bytes, its extensions included; the
// trailers are read here, with the headers.
constexpr ChunkRules answerChunks{true, 1024, std::nullopt};

constexpr std::string_view tooLargeHeaders = tooLargeHeadersText;
constexpr std::string_view badChunk = "Illegal or missing hexadecimal sequence in chunked-encoding";
constexpr std::string_view malformedChunk = "Malformed encoding found in chunked-encoding";
// curl's words for a coding that it does not know.
constexpr std::string_view unknownCoding =
    "Unrecognized content encoding type. libcurl understands deflate, gzip, br, zstd content "
    "encodings.";

using fields::listHas;
using fields::trimmed;
constexpr auto sameName = ascii::equalIgnoringCase;

} // namespace

std::expected<StatusLine, std::string_view> readStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/"))
    return std::unexpected("Received HTTP/0.9 when not allowed");
  if (line.size() < 12 || line[5] != '1' || line[6] != '.' || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ')
    return std::unexpected("Unsupported HTTP version in response");
  const std::string_view code = line.substr(9, 3);
  if (!ascii::isDigit(code[0]) || !ascii::isDigit(code[1]) || !ascii::isDigit(code[2]) ||
      code[0] == '0' || (line.size() > 12 && line[12] != ' '))
    return std::unexpected("Unsupported response code in HTTP response");
  const StatusLine read{(code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'),
                        line[7] - '0'};
  if (read.status == 101)
    return std::unexpected(unaskedUpgradeText);
  return read;
}

bool ContentLengths::add(std::string_view value) {
  std::optional<std::uint64_t> mine;
  const bool lengths = fields::eachElement(value, [&](std::string_view element) {
    // 19 digits hold every length that a signed 64-bit count does, and more.
    if (element.empty() || element.size() > 19)
      return false;
    std::uint64_t n = 0;
    for (const char c : element) {
      if (!ascii::isDigit(c))
        return false;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
    differ = differ || (mine && *mine != n) || (length && *length != n);
    mine = n;
    return true;
  });
  if (!lengths)
    return false;
  if (!length)
    length = mine;
  return true;
}

// zlib's inflate for a gzip or deflate coding. A deflate body without zlib's wrapping (some
// servers send one) is read raw, as curl does.
struct HttpAnswerReader::Decoder {
  z_stream z{};
  bool started = false, raw = false, ended = false, gzip = false;
  bool fed = false; // a coded byte came: a body of none is an empty one, not a stream cut short
  // The body's first bytes, until zlib has read the two of its wrapping: without it they are
  // read again as raw deflate.
  std::string first;

  ~Decoder() {
    if (started)
      inflateEnd(&z);
  }
  bool start() {
    z = z_stream{};
    // 15 + 32: a zlib or gzip header, whichever comes; -15: none.
    started = inflateInit2(&z, raw ? -MAX_WBITS : MAX_WBITS + (gzip ? 32 : 0)) == Z_OK;
    return started;
  }
};

HttpAnswerReader::HttpAnswerReader() = default;
HttpAnswerReader::~HttpAnswerReader() = default;
HttpAnswerReader::HttpAnswerReader(HttpAnswerReader &&) noexcept = default;
HttpAnswerReader &HttpAnswerReader::operator=(HttpAnswerReader &&) noexcept = default;

void HttpAnswerReader::reset(std::optional<std::int64_t> limit) {
  limit_ = limit;
  chunks_ = ChunkedBody(answerChunks);
  framedNoBody_ = false;
  pending_.clear();
  at_ = scanned_ = 0;
  phase_ = Phase::StatusLine;
  heard_ = false;
  head_ = Head{};
  left_ = 0;
  headerBytes_ = 0;
  keepAlive_ = false;
  body_.clear();
  failure_.clear();
  tooLarge_ = outOfMemory_ = false;
  decoder_.reset();
}

HttpAnswerReader::Step HttpAnswerReader::fail(std::string sentence) {
  // The sentence reaches a page inside JSON: a server's bytes in it are UTF-8 or replaced.
  failure_ = utf8::sanitize(sentence);
  body_.clear();
  keepAlive_ = false;
  phase_ = Phase::Over;
  return Step::Failed;
}

std::optional<std::string_view> HttpAnswerReader::line() {
  const std::size_t end = pending_.find('\n', std::max(at_, scanned_));
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    return std::nullopt;
  }
  std::string_view text(pending_.data() + at_, end - at_);
  if (text.ends_with('\r'))
    text.remove_suffix(1);
  lineBytes_ = end + 1 - at_;
  at_ = scanned_ = end + 1;
  return text;
}

bool HttpAnswerReader::headFits(std::size_t bytes, bool whole) {
  if (headerBytes_ + bytes > headBytesLimit)
    return false;
  if (whole)
    headerBytes_ += bytes;
  return true;
}

HttpAnswerReader::Step HttpAnswerReader::outOfMemory() {
  body_.clear();
  std::string().swap(pending_);
  at_ = scanned_ = 0;
  decoder_.reset();
  outOfMemory_ = true;
  keepAlive_ = false;
  phase_ = Phase::Over;
  return Step::Failed;
}

HttpAnswerReader::Step HttpAnswerReader::readBody(std::optional<std::int64_t> limit,
                                                  const Framing &framing) {
  try {
    reset(limit);
    heard_ = true;
    static_cast<Framing &>(head_) = framing;
    return headersDone();
  } catch (const std::bad_alloc &) {
    return outOfMemory();
  }
}

HttpAnswerReader::Step HttpAnswerReader::feed(std::string_view bytes) {
  // The body, or a line of the headers, that does not fit fails this answer alone.
  try {
    return read(bytes);
  } catch (const std::bad_alloc &) {
    return outOfMemory();
  }
}

HttpAnswerReader::Step HttpAnswerReader::read(std::string_view bytes) {
  if (phase_ == Phase::Over) {
    // Bytes beyond the answer belong to no request of ours: the connection carries no other.
    if (!bytes.empty())
      keepAlive_ = false;
    return outcome();
  }
  if (!bytes.empty())
    heard_ = true;
  // The body of a known length goes straight through; what comes with the headers, and every
  // other phase, is read from `pending_`.
  if ((phase_ == Phase::Length || phase_ == Phase::ToEnd) && at_ == pending_.size()) {
    pending_.clear();
    at_ = scanned_ = 0;
    if (phase_ == Phase::ToEnd)
      return take(bytes);
    const std::size_t n = left_ < bytes.size() ? static_cast<std::size_t>(left_) : bytes.size();
    if (const Step s = take(bytes.substr(0, n)); s == Step::Failed)
      return s;
    left_ -= n;
    if (left_ > 0)
      return Step::More;
    pending_.assign(bytes.substr(n)); // bytes beyond the answer: see finished()
    return finished();
  }
  // What has been read through is let go of before more comes.
  if (at_ == pending_.size()) {
    pending_.clear();
    at_ = scanned_ = 0;
  } else if (at_ > 4096 && at_ * 2 > pending_.size()) {
    pending_.erase(0, at_);
    scanned_ = scanned_ > at_ ? scanned_ - at_ : 0;
    at_ = 0;
  }
  pending_.append(bytes);
  for (;;) {
    std::optional<Step> next;
    switch (phase_) {
    case Phase::StatusLine:
      next = readStatus();
      break;
    case Phase::Headers:
      next = readHeader();
      break;
    case Phase::Length:
    case Phase::ToEnd:
      next = readSized();
      break;
    case Phase::Chunks:
      next = readChunks();
      break;
    case Phase::Trailers:
      next = readTrailer();
      break;
    case Phase::Over:
      return outcome();
    }
    if (next)
      return *next;
    // What has been read through is let go of now and then.
    if (at_ > 4096 && at_ * 2 > pending_.size()) {
      pending_.erase(0, at_);
      scanned_ = scanned_ > at_ ? scanned_ - at_ : 0;
      at_ = 0;
    }
  }
}

std::optional<HttpAnswerReader::Step> HttpAnswerReader::readStatus() {
  // An answer that does not begin as HTTP does is not one.
  static constexpr std::string_view http = "HTTP/";
  const std::string_view start(pending_.data() + at_, pending_.size() - at_);
  if (start.substr(0, http.size()) != http.substr(0, std::min(http.size(), start.size())))
    return fail("Received HTTP/0.9 when not allowed");
  const auto text = line();
  const std::size_t bytes = text ? lineBytes_ : pending_.size() - at_;
  if (bytes >= headLineLimit)
    return fail(std::string(tooLargeStatusLineText));
  // Interim answers count too: no run of them is endless.
  if (!headFits(bytes, text.has_value()))
    return fail(std::string(tooLargeHeaders));
  if (!text)
    return Step::More;
  if (text->find('\0') != std::string_view::npos)
    return fail(std::string(nulInHeaderText));
  const auto status = readStatusLine(*text);
  if (!status)
    return fail(std::string(status.error()));
  head_ = Head{};
  head_.minor = status->minor;
  head_.status = status->status;
  phase_ = Phase::Headers;
  return std::nullopt;
}

std::optional<HttpAnswerReader::Step> HttpAnswerReader::readHeader() {
  const auto text = line();
  const std::size_t bytes = text ? lineBytes_ : pending_.size() - at_;
  if (bytes >= headLineLimit || !headFits(bytes, text.has_value()))
    return fail(std::string(tooLargeHeaders));
  if (!text)
    return Step::More;
  if (text->find('\0') != std::string_view::npos)
    return fail(std::string(nulInHeaderText));
  if (text->empty()) {
    if (const Step s = headersDone(); s != Step::More || phase_ == Phase::Over)
      return s;
    return std::nullopt;
  }
  if (text->front() == ' ' || text->front() == '\t') {
    // A folded line: as curl reads headers, the header before it stands as it came. Right
    // after the status line there is none, and curl refuses it in these words.
    if (!head_.headerSeen)
      return fail("A libcurl function was given a bad argument");
    return std::nullopt;
  }
  if (text->find(':') == std::string_view::npos)
    return fail("Header without colon");
  head_.headerSeen = true;
  if (const Step s = header(*text); s != Step::More)
    return s;
  return std::nullopt;
}

std::optional<HttpAnswerReader::Step> HttpAnswerReader::readSized() {
  const std::string_view rest(pending_.data() + at_, pending_.size() - at_);
  const std::size_t n = phase_ == Phase::ToEnd || left_ >= rest.size()
                            ? rest.size()
                            : static_cast<std::size_t>(left_);
  at_ += n;
  if (const Step s = take(rest.substr(0, n)); s == Step::Failed)
    return s;
  if (phase_ == Phase::ToEnd)
    return Step::More;
  left_ -= n;
  if (left_ == 0)
    return finished();
  return Step::More;
}

std::optional<HttpAnswerReader::Step> HttpAnswerReader::readChunks() {
  // A chunk past the limit is refused as soon as its size says so, rather than once its bytes
  // have come, which a server may never send. Coded bytes are not held to the limit: it counts
  // them decoded.
  std::optional<std::uint64_t> room;
  if (!decoder_ && limit_)
    room = *limit_ < 0 || body_.size() > static_cast<std::uint64_t>(*limit_)
               ? 0
               : static_cast<std::uint64_t>(*limit_) - body_.size();
  chunks_.limitChunk(room);
  const auto read = chunks_.read(std::string_view(pending_).substr(at_));
  at_ += read.used;
  scanned_ = at_;
  switch (chunks_.fault()) {
  case ChunkedBody::Fault::None:
    break;
  case ChunkedBody::Fault::TooLarge:
    return bodyTooLarge();
  case ChunkedBody::Fault::DataEnd:
    return fail(std::string(malformedChunk));
  default:
    return fail(std::string(badChunk));
  }
  if (const Step s = take(read.data); s == Step::Failed)
    return s;
  if (chunks_.atTrailers()) {
    phase_ = Phase::Trailers;
    return std::nullopt;
  }
  return at_ == pending_.size() ? std::optional(Step::More) : std::nullopt;
}

std::optional<HttpAnswerReader::Step> HttpAnswerReader::readTrailer() {
  // Counted with the headers: a trailer section is bounded as they are. Each line is
  // bounded as curl bounds it, its line break counted as two bytes; a part of one that
  // long already cannot end under the bound.
  const std::size_t start = at_, from = std::max(at_, scanned_);
  const auto text = line();
  // A CR is the line break's alone: one that anything but the line feed follows makes the
  // trailers unreadable, as curl reads them, as soon as that byte has come. Each byte is
  // looked at once; the last one of a part of a line again, when its next one comes.
  const std::size_t checked = from > start ? from - 1 : start;
  const std::size_t upTo = text                        ? start + text->size()
                           : pending_.size() > checked ? pending_.size() - 1
                                                       : checked;
  if (checked < upTo && std::string_view(pending_.data() + checked, upTo - checked).find('\r') !=
                            std::string_view::npos)
    return fail(std::string(malformedChunk));
  // A NUL is refused as soon as it comes, not once a line end that may never come has.
  const std::size_t lineEnd = text ? start + text->size() : pending_.size();
  if (from < lineEnd &&
      std::string_view(pending_.data() + from, lineEnd - from).find('\0') != std::string_view::npos)
    return fail(std::string(nulInHeaderText));
  if (!text) {
    if (pending_.size() - at_ + headerBytes_ > headBytesLimit ||
        pending_.size() - at_ + 1 >= trailerLineLimit)
      return fail(std::string(tooLargeHeaders));
    return Step::More;
  }
  headerBytes_ += lineBytes_;
  if (headerBytes_ > headBytesLimit || text->size() + 2 >= trailerLineLimit)
    return fail(std::string(tooLargeHeaders));
  if (text->empty())
    return finished();
  if (text->front() != ' ' && text->front() != '\t' && text->find(':') == std::string_view::npos)
    return fail("Failed reading the chunked-encoded stream");
  return std::nullopt;
}

bool HttpAnswerReader::Framing::add(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return true;
  const std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
  if (sameName(name, "Content-Length")) {
    // Lengths that differ leave the body's end unknown unless a Transfer-Encoding frames it
    // instead; one that is not a length leaves it unknown whatever comes.
    return lengths.add(value);
  } else if (sameName(name, "Transfer-Encoding")) {
    if (transferCoded)
      transferCodings += ',';
    transferCodings += value;
    transferCoded = true;
  } else if (sameName(name, "Connection")) {
    closes = closes || listHas(value, "close");
    keeps = keeps || listHas(value, "keep-alive");
  } else if (sameName(name, "Content-Encoding")) {
    if (!coding.empty())
      coding += ", ";
    coding += ascii::lowered(value);
  } else if (sameName(name, "Location") && !location && !value.empty() && status >= 300 &&
             status < 400) {
    location.emplace(value);
  }
  return true;
}

bool HttpAnswerReader::Framing::framesBody(std::string_view line) {
  const std::string_view name = line.substr(0, line.find(':'));
  return sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding");
}

HttpAnswerReader::Step HttpAnswerReader::header(std::string_view line) {
  if (isInterimStatus(head_.status)) {
    framedNoBody_ = framedNoBody_ || Framing::framesBody(line);
    return Step::More;
  }
  if (!head_.add(line))
    return fail(std::string(invalidLengthText));
  return Step::More;
}

HttpAnswerReader::Step HttpAnswerReader::headersDone() {
  Head &h = head_;
  // An interim answer ends here: the real one follows.
  if (isInterimStatus(h.status)) {
    phase_ = Phase::StatusLine;
    return Step::More;
  }
  keepAlive_ = (h.minor == 1 ? !h.closes : h.keeps && !h.closes);
  if (h.lengths.differ && !h.transferCoded)
    return fail(std::string(differentLengthsText));
  if (h.transferCoded) {
    // HTTP/1.0 has no transfer codings: a server that sends one frames its answers unreliably.
    if (h.minor == 0)
      keepAlive_ = false;
    // Of the transfer codings only chunked is read: the request asks for no other (it sends no
    // TE). curl takes "identity" for none.
    h.chunked = false;
    std::string refused;
    fields::eachElement(h.transferCodings, [&](std::string_view element) {
      // A coding with parameters is none that is read, chunked with them too.
      const std::string coding = ascii::lowered(element);
      if (coding.empty() || coding == "identity")
        return true;
      if (coding == "chunked") {
        h.chunked = true;
        return true;
      }
      if (coding == "gzip" || coding == "x-gzip" || coding == "deflate" || coding == "br" ||
          coding == "zstd")
        refused = "The server's answer is in the " + coding +
                  " transfer coding, which was not asked for.";
      else
        refused = unknownCoding;
      return false;
    });
    if (!refused.empty())
      return fail(std::move(refused));
    // A Transfer-Encoding overrides a Content-Length; the two together, or one that is not
    // chunked (the body then ends with the connection), leave the connection unfit for more.
    if (h.lengths.length || !h.chunked)
      keepAlive_ = false;
  }
  // "identity" in the list is no coding; of the others one is undone.
  std::string coding;
  const bool oneCoding = fields::eachElement(h.coding, [&coding](std::string_view one) {
    if (one.empty() || one == "identity")
      return true;
    if (!coding.empty())
      return false;
    coding = one;
    return true;
  });
  if (!oneCoding)
    return fail(std::string(unknownCoding));
  if (!coding.empty()) {
    // The codings that curl undoes without asking for them are refused by name; any other in
    // curl's own words.
    if (coding == "br" || coding == "zstd")
      return fail("The server's answer is in the " + coding +
                  " content coding, which was not asked for.");
    if (coding != "gzip" && coding != "x-gzip" && coding != "deflate")
      return fail(std::string(unknownCoding));
    decoder_ = std::make_unique<Decoder>();
    decoder_->gzip = coding != "deflate";
    if (!decoder_->start())
      return fail(std::string(clientOutOfMemoryText));
  }
  // A head without a body that frames one anyway (a 204 or a 304 with a Content-Length, or an
  // interim answer before it with one) says two things of where the answer ends: whatever comes
  // after it is no answer to the next request.
  if (framedNoBody_ ||
      ((h.status == 204 || h.status == 304) && (h.lengths.length || h.transferCoded)))
    keepAlive_ = false;
  if (h.status == 204 || h.status == 304)
    return finished();
  if (h.chunked) {
    chunks_ = ChunkedBody(answerChunks);
    phase_ = Phase::Chunks;
  } else if (h.lengths.length && !h.transferCoded) { // a Transfer-Encoding overrides it
    left_ = *h.lengths.length;
    phase_ = Phase::Length;
    if (left_ == 0)
      return finished();
    // As a chunk past the limit is: refused before bytes that no answer could hold are waited on.
    if (!decoder_ && passesLimit(left_))
      return bodyTooLarge();
    if (!decoder_ &&
        (!limit_ || static_cast<std::uint64_t>(std::max<std::int64_t>(*limit_, 0)) >= left_))
      body_.expect(left_);
  } else {
    keepAlive_ = false; // the body ends with the connection
    phase_ = Phase::ToEnd;
  }
  return Step::More;
}

HttpAnswerReader::Step HttpAnswerReader::take(std::string_view data) {
  if (data.empty())
    return Step::More;
  const auto keep = [this](const char *bytes, std::size_t n) {
    if (passesLimit(n)) {
      bodyTooLarge();
      return false;
    }
    body_.append(bytes, n);
    return true;
  };
  if (!decoder_)
    return keep(data.data(), data.size()) ? Step::More : Step::Failed;
  Decoder &d = *decoder_;
  if (d.ended)
    return fail(std::string(bytesAfterCodedBodyText));
  d.fed = true;
  // Whether a deflate body has zlib's wrapping is known once zlib has read its first two bytes.
  const bool choosing = !d.gzip && !d.raw && d.z.total_in < 2;
  if (choosing)
    d.first.append(data);
  std::array<char, 16384> out;
  d.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  d.z.avail_in = static_cast<uInt>(data.size());
  while (d.z.avail_in > 0 && !d.ended) {
    d.z.next_out = reinterpret_cast<Bytef *>(out.data());
    d.z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&d.z, Z_NO_FLUSH);
    const std::size_t made = out.size() - d.z.avail_out;
    if (rc == Z_DATA_ERROR && choosing && d.z.total_in <= 2) {
      // Raw deflate: the body again from its first byte, read without the wrapping.
      inflateEnd(&d.z);
      d.started = false;
      d.raw = true;
      if (!d.start())
        return fail(std::string(clientOutOfMemoryText));
      const std::string again = std::move(d.first);
      d.first = std::string();
      return take(again);
    }
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && made > 0))
      return fail(std::string("Error while processing content unencoding: ") +
                  (d.z.msg ? d.z.msg : "the coded body does not read"));
    if (made > 0 && !keep(out.data(), made))
      return Step::Failed;
    if (rc == Z_STREAM_END) {
      d.ended = true;
      if (d.z.avail_in > 0)
        return fail(std::string(bytesAfterCodedBodyText));
    }
  }
  if (choosing && (d.z.total_in >= 2 || d.ended))
    d.first = std::string();
  return Step::More;
}

bool HttpAnswerReader::passesLimit(std::uint64_t more) const {
  // A negative limit refuses every byte.
  if (!limit_ || more == 0)
    return false;
  if (*limit_ < 0)
    return true;
  const auto limit = static_cast<std::uint64_t>(*limit_);
  return body_.size() > limit || more > limit - body_.size();
}

HttpAnswerReader::Step HttpAnswerReader::bodyTooLarge() {
  tooLarge_ = true;
  keepAlive_ = false;
  phase_ = Phase::Over;
  body_.clear();
  return Step::Failed;
}

HttpAnswerReader::Step HttpAnswerReader::outcome() const {
  return failure_.empty() && !tooLarge_ && !outOfMemory_ ? Step::Done : Step::Failed;
}

HttpAnswerReader::Step HttpAnswerReader::finished() {
  // A coded stream ends with its own end (gzip's with the check of what it held): one that has
  // not is a body cut short, whatever framed it.
  if (decoder_ && decoder_->fed && !decoder_->ended)
    return fail(std::string(cutCodedBodyText));
  phase_ = Phase::Over;
  // Bytes beyond the answer belong to no request of ours: the connection carries no other.
  if (at_ < pending_.size())
    keepAlive_ = false;
  return Step::Done;
}

HttpAnswerReader::Step HttpAnswerReader::end() {
  try {
    return ended();
  } catch (const std::bad_alloc &) {
    return outOfMemory();
  }
}

HttpAnswerReader::Step HttpAnswerReader::ended() {
  switch (phase_) {
  case Phase::Over:
    return outcome();
  case Phase::StatusLine:
    return fail("Empty reply from server");
  case Phase::ToEnd:
    keepAlive_ = false;
    return finished();
  case Phase::Length:
    return fail("transfer closed with " + std::to_string(left_) + " bytes remaining to read");
  case Phase::Trailers:
    // A chunked body is whole once its last chunk has come; trailers that did not end are
    // not read, and the connection carries nothing more.
    keepAlive_ = false;
    at_ = pending_.size();
    return finished();
  default:
    // A head that did not end says nothing sure of the answer, whatever its lines said so far.
    return fail(std::string(cutAnswerText));
  }
}

} // namespace llm
