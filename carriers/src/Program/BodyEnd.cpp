/*
 * Finds where a proxied message ends while its bytes arrive in pieces of whatever size. An
 * answer's bytes gather until the head is whole; the head is then rewritten, and it decides
 * whether the body ends by chunks, by a length or at the server's close. What follows the head in
 * the same piece goes straight on to the body's gate. Both gates keep their place between calls,
 * so one object serves one message, fed in order.
 */
#include "Program/BodyEnd.hpp"

#include "Support/Ascii.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace llm {
namespace {

// These fields speak of a single connection; they are dropped since the head gets its own
// "Connection: close".
bool hopByHop(std::string_view name) {
  return ascii::equalIgnoringCase(name, "connection") ||
         ascii::equalIgnoringCase(name, "proxy-connection") ||
         ascii::equalIgnoringCase(name, "keep-alive");
}

// Gives 0 where no digit leads, which headCame treats as an ordinary final status.
unsigned statusOf(std::string_view code) {
  unsigned n = 0;
  (void)std::from_chars(code.data(), code.data() + std::min<std::size_t>(3, code.size()), n);
  return n;
}

} // namespace

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The whole value must be digits: "12a", "+5", "5, 5", an empty value and a number past 64 bits
// all give nothing.
std::optional<std::uint64_t> lengthOf(std::string_view value) {
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || error != std::errc{} || end != value.data() + value.size())
    return std::nullopt;
  return n;
}

BodyEnd BodyEnd::ofLength(std::uint64_t length) {
  BodyEnd end;
  end.left_ = length;
  return end;
}

BodyEnd BodyEnd::ofChunks(ChunkRules rules) {
  BodyEnd end;
  end.chunks_.emplace(rules);
  return end;
}

// Bytes past the body's end are left out of `out`. With 5 left and 8 given, 5 pass and the answer
// is Done.
GateSays BodyEnd::operator()(std::string_view bytes, std::string &out) {
  if (!chunks_) {
    const auto take = static_cast<std::size_t>(
        std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(bytes.size())));
    out.append(bytes.substr(0, take));
    left_ -= take;
    return left_ == 0 ? GateSays::Done : GateSays::More;
  }
  while (!bytes.empty() && !chunks_->done()) {
    const auto read = chunks_->read(bytes);
    if (chunks_->fault() != ChunkedBody::Fault::None)
      return GateSays::Broken;
    // The chunks' framing is passed on as it came, not only their data.
    out.append(bytes.substr(0, read.used));
    bytes.remove_prefix(read.used);
  }
  return chunks_->done() ? GateSays::Done : GateSays::More;
}

GateSays AnswerEnd::operator()(std::string_view bytes, std::string &out) {
  while (!bytes.empty()) {
    if (body_)
      return (*body_)(bytes, out);
    if (!toEnd_) {
      const std::size_t before = head_.size();
      // The head may grow to headRoom plus its four closing bytes, and no further, however large
      // the piece is.
      const std::size_t taken =
          std::min(bytes.size(), headRoom + 4 - std::min(before, headRoom + 4));
      head_.append(bytes.substr(0, taken));
      // What is no HTTP answer goes as it came, to the server's close.
      static constexpr std::string_view http = "HTTP/";
      // A start as short as "HT" still matches, so the decision waits until a byte differs.
      if (!http.starts_with(std::string_view(head_).substr(0, http.size()))) {
        toEnd_ = true;
        out.append(head_).append(bytes.substr(taken));
        head_.clear();
        return GateSays::More;
      }
      // The blank line may be split between two pieces, so the search steps back three bytes into
      // what was held before.
      const auto end = head_.find("\r\n\r\n", before > 3 ? before - 3 : 0);
      if (end == std::string::npos) {
        if (head_.size() > headRoom)
          return GateSays::Broken;
        return GateSays::More;
      }
      // Only this piece's share of the head is removed: with 10 bytes held before and the blank
      // line found at 7, that is 1 byte.
      bytes.remove_prefix(end + 4 - before);
      const std::string head = head_.substr(0, end + 4);
      head_.clear();
      if (const auto says = headCame(head, out); says != GateSays::More)
        return says;
      continue;
    }
    out.append(bytes);
    return GateSays::More;
  }
  return GateSays::More;
}

GateSays AnswerEnd::headCame(std::string_view head, std::string &out) {
  const auto space = head.find(' ');
  const unsigned status = space == std::string_view::npos ? 0 : statusOf(head.substr(space + 1));
  // An interim answer goes as it came: the real one follows.
  if (status >= 100 && status < 200 && status != 101) {
    out.append(head);
    return GateSays::More;
  }
  bool chunked = false;
  std::optional<std::uint64_t> length;
  bool lengths = true;
  std::size_t at = head.find("\r\n") + 2;
  out.append(head.substr(0, at));
  for (std::size_t next; (next = head.find("\r\n", at)) != at; at = next + 2) {
    const std::string_view line = head.substr(at, next - at);
    const auto colon = line.find(':');
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(colon + 1));
    if (hopByHop(name))
      continue;
    if (ascii::equalIgnoringCase(name, "transfer-encoding")) {
      // Only the last coding frames the body: "gzip, chunked" counts as chunked, "chunked, gzip"
      // does not.
      const auto comma = value.rfind(',');
      chunked = ascii::equalIgnoringCase(
          trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
    } else if (ascii::equalIgnoringCase(name, "content-length")) {
      const auto n = lengthOf(value);
      // Repeated lengths must agree: 5 and 5 stand, while 5 and 6, or one unreadable value, leave
      // the body to run to the close.
      lengths = lengths && n && (!length || *length == *n);
      length = n;
    }
    out.append(line).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  if (toHead_ || status == 204 || status == 304)
    return GateSays::Done;
  // Chunks win over a length where the head has both.
  if (chunked)
    body_ = BodyEnd::ofChunks(answerChunks);
  else if (length && lengths)
    body_ = BodyEnd::ofLength(*length);
  else
    toEnd_ = true; // its end is the server's close
  // The empty call settles a body of length 0 at once; otherwise the gate would wait for bytes
  // that never come.
  return body_ && (*body_)({}, out) == GateSays::Done ? GateSays::Done : GateSays::More;
}

} // namespace llm
