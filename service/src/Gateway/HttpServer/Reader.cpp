// The feed of a request's bytes to its parser, under the bounds of a head, a chunk's size line and
// the trailer section, and the status that refuses a head that failed.

#include "Gateway/HttpServer/Reader.hpp"

#include "Support/Ascii.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <cstring>

namespace gateway::http {

namespace asio = boost::asio;

// A request that does not parse: every failure of the parser but the peer's going away.
bool malformed(const beast::error_code &ec) {
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != asio::error::eof && ec != beast::error::timeout &&
         ec != asio::error::operation_aborted && ec != asio::error::connection_reset;
}

namespace {

// The version of the request line that the buffer starts with, "HTTP/" and two digits around a
// dot, where the parser refused it; empty when the line has none.
std::string_view versionOf(const beast::flat_buffer &buffer) {
  const std::string_view line(static_cast<const char *>(buffer.data().data()), buffer.size());
  const auto method = line.find(' ');
  const auto target = method == std::string_view::npos ? method : line.find(' ', method + 1);
  if (target == std::string_view::npos)
    return {};
  const std::string_view version = line.substr(target + 1, 8);
  if (version.size() == 8 && version.starts_with("HTTP/") && llm::ascii::isDigit(version[5]) &&
      version[6] == '.' && llm::ascii::isDigit(version[7]))
    return version;
  return {};
}

// Whether the request line names an HTTP major version other than 1 ("HTTP/2.0"): a version
// this server does not speak, not a line that is not HTTP.
bool otherMajorVersion(const beast::flat_buffer &buffer) {
  const std::string_view version = versionOf(buffer);
  return !version.empty() && version[5] != '1';
}

} // namespace

// A later minor version of HTTP/1 is read as the last one this server speaks: its minor digit
// becomes 1 in the buffer, which the parser is given again from its start. False when the
// request line names no such version.
bool readAsHttp11(beast::flat_buffer &buffer) {
  const std::string_view version = versionOf(buffer);
  if (version.empty() || version[5] != '1' || version[7] <= '1')
    return false;
  char *bytes = static_cast<char *>(buffer.data().data());
  bytes[version.data() + 7 - bytes] = '1';
  return true;
}

namespace {

// The length of the chunk's size line at the buffer's start (with the CRLF that ends the chunk
// before it, `afterData`), or of the last chunk's size line and trailer section; 0 while it has
// not all come. Held to the limit, and ended by CRLF: a bare LF is refused, not waited on. The
// bytes of all the body's size lines beyond a size's digits (extensions, zeros past the 16 digits
// of any 64-bit size) are held to the limit too: they carry nothing this server uses, and chunks
// of a byte each could otherwise bring any amount of them for a small body.
std::size_t chunkLine(const char *bytes, std::size_t size, bool afterData, std::size_t limit,
                      Feed &feed, beast::error_code &ec) {
  if (feed.scanned == 0 && afterData) {
    if (bytes[0] != '\r' || (size > 1 && bytes[1] != '\n')) {
      ec = bhttp::error::bad_chunk;
      return 0;
    }
    if (size < 2)
      return 0;
    feed.scanned = feed.lineStart = 2;
  }
  while (feed.scanned < size) {
    const void *found = std::memchr(bytes + feed.scanned, '\n', size - feed.scanned);
    if (!found) {
      feed.scanned = size;
      break;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char *>(found) - bytes);
    if (at == feed.lineStart || bytes[at - 1] != '\r') {
      ec = bhttp::error::bad_line_ending;
      return 0;
    }
    const std::size_t start = feed.lineStart;
    feed.scanned = feed.lineStart = at + 1;
    if (feed.scanned > limit) {
      ec = bhttp::error::header_limit;
      return 0;
    }
    if (!feed.lastChunk) {
      constexpr std::size_t sizeDigits = 16;
      std::size_t end = start;
      while (llm::ascii::isHexDigit(bytes[end]))
        ++end;
      feed.padding += (end - start > sizeDigits ? end - start - sizeDigits : 0) + (at - 1 - end);
      if (feed.padding > limit) {
        ec = bhttp::error::header_limit;
        return 0;
      }
      // The last chunk's size is zeros only; the parser says what any other line is.
      std::size_t digit = start;
      while (bytes[digit] == '0')
        ++digit;
      if (digit == start || llm::ascii::isHexDigit(bytes[digit]))
        return at + 1;
      feed.lastChunk = true;
    } else if (at == start + 1) {
      return at + 1; // the empty line that ends the trailer section
    }
  }
  if (size > limit)
    ec = bhttp::error::header_limit;
  return 0;
}

// Whether the bytes that the parser asked more than hold a bare LF, which no header section may:
// the request is refused at once rather than left waiting for an end that will not come. Only
// bytes not looked at before are.
bool bareLineFeed(const char *bytes, std::size_t size, std::size_t used, Feed &feed) {
  char before = feed.scanned > 0 ? bytes[feed.scanned - 1] : feed.before;
  for (std::size_t at = feed.scanned; at < size;) {
    const void *found = std::memchr(bytes + at, '\n', size - at);
    if (!found)
      break;
    const auto lf = static_cast<std::size_t>(static_cast<const char *>(found) - bytes);
    if ((lf > at ? bytes[lf - 1] : before) != '\r')
      return true;
    before = '\n';
    at = lf + 1;
  }
  feed.before = bytes[size - 1];
  feed.scanned = size - used;
  return false;
}

// Gives the parser what the buffer holds that it may take, until it has the headers (`headOnly`)
// or the whole request: `more` when it needs bytes not read yet, `failed` with the error. A
// chunk's size line, or the last one's trailer section, is given once it has come whole, and
// bytes the parser asked more than are given again only with more after them.
Fed feedSome(RequestReader &parser, beast::flat_buffer &buffer, Feed &state, std::size_t limit,
             bool headOnly, beast::error_code &ec) {
  if (!state.started) {
    // One empty line before a request line is ignored.
    const auto *bytes = static_cast<const char *>(buffer.data().data());
    if (buffer.size() == 0 || (buffer.size() == 1 && bytes[0] == '\r'))
      return Fed::more;
    if (bytes[0] == '\r' && bytes[1] == '\n')
      buffer.consume(2);
    state.started = true;
  }
  while (headOnly ? !parser.is_header_done() : !parser.is_done()) {
    const std::size_t size = buffer.size();
    if (size <= state.seen)
      return Fed::more;
    const auto *bytes = static_cast<const char *>(buffer.data().data());
    std::size_t given = size;
    const bool line = parser.atChunkLine();
    if (line) {
      given = chunkLine(bytes, size, parser.afterData(), limit, state, ec);
      if (ec)
        return Fed::failed;
      if (given == 0)
        return Fed::more;
    }
    const std::size_t used = parser.put(asio::const_buffer(bytes, given), ec);
    if (ec == bhttp::error::need_more) {
      ec = {};
      // A whole line that the parser wants more than: a quoted extension that does not close.
      if (line)
        ec = bhttp::error::bad_chunk_extension;
      else if (!parser.is_header_done() && bareLineFeed(bytes, size, used, state))
        ec = bhttp::error::bad_line_ending;
      if (ec)
        return Fed::failed;
      state.seen = size - used;
      buffer.consume(used);
      return Fed::more;
    }
    buffer.consume(used);
    if (ec)
      return Fed::failed;
    state.seen = state.scanned = state.lineStart = 0;
    state.lastChunk = false;
    if (used == 0) {
      state.seen = buffer.size();
      return Fed::more;
    }
  }
  return Fed::done;
}

} // namespace

Fed feed(RequestReader &parser, beast::flat_buffer &buffer, Feed &state, std::size_t limit,
         bool headOnly, beast::error_code &ec) {
  const Fed fed = feedSome(parser, buffer, state, limit, headOnly, ec);
  // Never reached while the limits hold, which leave room for a read: no read of nothing.
  if (fed == Fed::more && buffer.size() >= buffer.max_size()) {
    ec = bhttp::error::header_limit;
    return Fed::failed;
  }
  return fed;
}

// The answer to headers that failed with the error, 0 when there is nobody to answer (the
// client went, or its time ran out). The buffer still holds what the parser refused.
int refusal(const RequestReader &parser, const beast::error_code &ec,
            const beast::flat_buffer &buffer) {
  if (ec == bhttp::error::header_limit)
    return 431;
  if (!malformed(ec))
    return 0;
  if (ec == bhttp::error::bad_version && otherMajorVersion(buffer))
    return 505;
  return parser.refusal();
}

} // namespace gateway::http
