#include "Llm/HttpAnswer.hpp"

#include "Support/Ascii.hpp"

#include <zlib.h>

#include <array>
#include <new>
#include <utility>

namespace llm {
namespace {

// Headers beyond this are not an answer that a model server gives.
constexpr std::size_t maxHeaderBytes = 300 * 1024;

constexpr std::string_view whitespace = " \t";

std::string_view trimmed(std::string_view text) {
  const std::size_t from = text.find_first_not_of(whitespace);
  if (from == std::string_view::npos)
    return {};
  return text.substr(from, text.find_last_not_of(whitespace) - from + 1);
}

bool sameName(std::string_view a, std::string_view b) { return ascii::equalIgnoringCase(a, b); }

// Whether the comma-separated list holds the token, in any case.
bool listHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (sameName(trimmed(list.substr(0, comma)), token))
      return true;
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

} // namespace

// zlib's inflate for a gzip or deflate coding. A deflate body without zlib's wrapping (some
// servers send one) is read raw, as curl does.
struct HttpAnswerReader::Decoder {
  z_stream z{};
  bool started = false, raw = false, ended = false, produced = false, gzip = false;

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
  pending_.clear();
  at_ = 0;
  phase_ = Phase::StatusLine;
  heard_ = false;
  status_ = 0;
  minor_ = 1;
  location_.reset();
  length_.reset();
  chunked_ = closes_ = keeps_ = false;
  coding_.clear();
  left_ = 0;
  headerBytes_ = 0;
  keepAlive_ = false;
  body_.clear();
  failure_.clear();
  tooLarge_ = false;
  decoder_.reset();
}

HttpAnswerReader::Step HttpAnswerReader::fail(std::string sentence) {
  failure_ = std::move(sentence);
  phase_ = Phase::Over;
  return Step::Failed;
}

std::optional<std::string_view> HttpAnswerReader::line() {
  const std::size_t end = pending_.find('\n', at_);
  if (end == std::string::npos)
    return std::nullopt;
  std::string_view text(pending_.data() + at_, end - at_);
  if (text.ends_with('\r'))
    text.remove_suffix(1);
  at_ = end + 1;
  return text;
}

HttpAnswerReader::Step HttpAnswerReader::feed(std::string_view bytes) {
  if (phase_ == Phase::Over)
    return outcome();
  if (!bytes.empty())
    heard_ = true;
  // The body of a known length goes straight through; what comes with the headers, and every
  // other phase, is read from `pending_`.
  if ((phase_ == Phase::Length || phase_ == Phase::ToEnd) && at_ == pending_.size()) {
    pending_.clear();
    at_ = 0;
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
  pending_.append(bytes);
  for (;;) {
    switch (phase_) {
    case Phase::StatusLine: {
      // An answer that does not begin as HTTP does is not one.
      static constexpr std::string_view http = "HTTP/";
      const std::string_view start(pending_.data() + at_, pending_.size() - at_);
      if (start.substr(0, http.size()) != http.substr(0, std::min(http.size(), start.size())))
        return fail("Received HTTP/0.9 when not allowed");
      const auto text = line();
      if (!text) {
        if (pending_.size() - at_ > maxHeaderBytes)
          return fail("The server's answer has too large a status line.");
        return Step::More;
      }
      // "HTTP/1.1 200 OK"
      if (text->size() < 12 || !ascii::isDigit((*text)[5]) || (*text)[6] != '.' ||
          !ascii::isDigit((*text)[7]) || (*text)[8] != ' ')
        return fail("Unsupported HTTP version in response");
      if ((*text)[5] != '1' || ((*text)[7] != '0' && (*text)[7] != '1'))
        return fail("Unsupported HTTP version in response");
      minor_ = (*text)[7] - '0';
      const std::string_view code = text->substr(9, 3);
      if (!ascii::isDigit(code[0]) || !ascii::isDigit(code[1]) || !ascii::isDigit(code[2]) ||
          (text->size() > 12 && (*text)[12] != ' '))
        return fail("Unsupported response code in HTTP response");
      status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      location_.reset();
      length_.reset();
      chunked_ = closes_ = keeps_ = false;
      coding_.clear();
      headerBytes_ = text->size();
      phase_ = Phase::Headers;
      break;
    }
    case Phase::Headers: {
      const auto text = line();
      if (!text) {
        if (pending_.size() - at_ + headerBytes_ > maxHeaderBytes)
          return fail("The server's answer has too large headers.");
        return Step::More;
      }
      headerBytes_ += text->size();
      if (headerBytes_ > maxHeaderBytes)
        return fail("The server's answer has too large headers.");
      if (text->empty()) {
        if (const Step s = headersDone(); s != Step::More || phase_ == Phase::Over)
          return s;
        break;
      }
      const std::size_t colon = text->find(':');
      if (colon == std::string_view::npos)
        break; // not a header: passed over
      const std::string_view name = text->substr(0, colon),
                             value = trimmed(text->substr(colon + 1));
      if (sameName(name, "Content-Length")) {
        if (!length_) {
          std::uint64_t n = 0;
          if (value.empty() || value.size() > 19)
            return fail("Invalid Content-Length: " + std::string(value));
          for (const char c : value) {
            if (!ascii::isDigit(c))
              return fail("Invalid Content-Length: " + std::string(value));
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
          }
          length_ = n;
        }
      } else if (sameName(name, "Transfer-Encoding")) {
        chunked_ = chunked_ || listHas(value, "chunked");
      } else if (sameName(name, "Connection")) {
        closes_ = closes_ || listHas(value, "close");
        keeps_ = keeps_ || listHas(value, "keep-alive");
      } else if (sameName(name, "Content-Encoding")) {
        if (!coding_.empty())
          coding_ += ", ";
        coding_ += ascii::lowered(value);
      } else if (sameName(name, "Location") && !location_ && !value.empty() && status_ >= 300 &&
                 status_ < 400) {
        location_.emplace(value);
      }
      break;
    }
    case Phase::Length:
    case Phase::ToEnd: {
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
    case Phase::ChunkSize: {
      const auto text = line();
      if (!text) {
        if (pending_.size() - at_ > 1024)
          return fail("Illegal or missing hexadecimal sequence in chunked-encoding");
        return Step::More;
      }
      std::uint64_t size = 0;
      std::size_t digits = 0;
      for (; digits < text->size() && ascii::isHexDigit((*text)[digits]); ++digits) {
        if (digits == 16)
          return fail("Illegal or missing hexadecimal sequence in chunked-encoding");
        size = size * 16 + static_cast<std::uint64_t>(ascii::hexValue((*text)[digits]));
      }
      const std::string_view after = trimmed(text->substr(digits));
      if (digits == 0 || (!after.empty() && after[0] != ';'))
        return fail("Illegal or missing hexadecimal sequence in chunked-encoding");
      left_ = size;
      phase_ = size == 0 ? Phase::Trailers : Phase::ChunkData;
      break;
    }
    case Phase::ChunkData: {
      const std::string_view rest(pending_.data() + at_, pending_.size() - at_);
      const std::size_t n = left_ >= rest.size() ? rest.size() : static_cast<std::size_t>(left_);
      at_ += n;
      if (const Step s = take(rest.substr(0, n)); s == Step::Failed)
        return s;
      left_ -= n;
      if (left_ > 0)
        return Step::More;
      phase_ = Phase::ChunkEnd;
      break;
    }
    case Phase::ChunkEnd: {
      const auto text = line();
      if (!text)
        return pending_.size() - at_ > 2 ? fail("Malformed encoding found in chunked-encoding")
                                         : Step::More;
      if (!text->empty())
        return fail("Malformed encoding found in chunked-encoding");
      phase_ = Phase::ChunkSize;
      break;
    }
    case Phase::Trailers: {
      const auto text = line();
      if (!text)
        return Step::More;
      if (text->empty())
        return finished();
      break;
    }
    case Phase::Over:
      return outcome();
    }
    // What has been read through is let go of now and then.
    if (at_ > 4096 && at_ * 2 > pending_.size()) {
      pending_.erase(0, at_);
      at_ = 0;
    }
  }
}

HttpAnswerReader::Step HttpAnswerReader::headersDone() {
  // An interim answer: the real one follows.
  if (status_ >= 100 && status_ < 200 && status_ != 101) {
    phase_ = Phase::StatusLine;
    return Step::More;
  }
  keepAlive_ = minor_ == 1 ? !closes_ : keeps_ && !closes_;
  if (!coding_.empty() && coding_ != "identity") {
    // The codings that curl undoes without asking for them are refused by name; any other in
    // curl's own words.
    if (coding_ == "br" || coding_ == "zstd")
      return fail("The server's answer is in the " + coding_ +
                  " content coding, which was not asked for.");
    if (coding_ != "gzip" && coding_ != "x-gzip" && coding_ != "deflate")
      return fail("Unrecognized content encoding type. libcurl understands deflate, gzip, br, "
                  "zstd content encodings.");
    decoder_ = std::make_unique<Decoder>();
    decoder_->gzip = coding_ != "deflate";
    if (!decoder_->start())
      return fail("The HTTP client ran out of memory.");
  }
  if (status_ == 204 || status_ == 304 || status_ == 101)
    return finished();
  if (chunked_) {
    phase_ = Phase::ChunkSize;
  } else if (length_) {
    left_ = *length_;
    phase_ = Phase::Length;
    if (left_ == 0)
      return finished();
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
    // Counted signed, as the limit is: a negative limit refuses every byte.
    if (limit_ &&
        static_cast<std::int64_t>(body_.size()) + static_cast<std::int64_t>(n) > *limit_) {
      tooLarge_ = true;
      phase_ = Phase::Over;
      return false;
    }
    body_.append(bytes, n);
    return true;
  };
  if (!decoder_)
    return keep(data.data(), data.size()) ? Step::More : Step::Failed;
  Decoder &d = *decoder_;
  if (d.ended)
    return Step::More; // what follows the coded stream is not the body
  std::array<char, 16384> out;
  d.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  d.z.avail_in = static_cast<uInt>(data.size());
  while (d.z.avail_in > 0 && !d.ended) {
    d.z.next_out = reinterpret_cast<Bytef *>(out.data());
    d.z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&d.z, Z_NO_FLUSH);
    const std::size_t made = out.size() - d.z.avail_out;
    if (rc == Z_DATA_ERROR && !d.gzip && !d.raw && !d.produced) {
      // Raw deflate: the same bytes again, read without the wrapping.
      inflateEnd(&d.z);
      d.started = false;
      d.raw = true;
      if (!d.start())
        return fail("The HTTP client ran out of memory.");
      return take(data);
    }
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && made > 0))
      return fail(std::string("Error while processing content unencoding: ") +
                  (d.z.msg ? d.z.msg : "the coded body does not read"));
    d.produced = d.produced || made > 0;
    if (made > 0 && !keep(out.data(), made))
      return Step::Failed;
    if (rc == Z_STREAM_END)
      d.ended = true;
  }
  return Step::More;
}

HttpAnswerReader::Step HttpAnswerReader::outcome() const {
  return failure_.empty() && !tooLarge_ ? Step::Done : Step::Failed;
}

HttpAnswerReader::Step HttpAnswerReader::finished() {
  phase_ = Phase::Over;
  // Bytes beyond the answer belong to no request of ours: the connection carries no other.
  if (at_ < pending_.size())
    keepAlive_ = false;
  return Step::Done;
}

HttpAnswerReader::Step HttpAnswerReader::end() {
  switch (phase_) {
  case Phase::Over:
    return outcome();
  case Phase::StatusLine:
    return fail("Empty reply from server");
  case Phase::Headers:
    // The status line came whole: curl gives the answer as it stands, without a body.
    keepAlive_ = false;
    return finished();
  case Phase::ToEnd:
    keepAlive_ = false;
    return finished();
  case Phase::Length:
    return fail("transfer closed with " + std::to_string(left_) + " bytes remaining to read");
  default:
    return fail("transfer closed with outstanding read data remaining");
  }
}

} // namespace llm
