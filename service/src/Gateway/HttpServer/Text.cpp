// The texts of a request: its target decoded into segments and query items, its headers looked
// up without case, the lists of a field, and the standard phrases of the statuses. No socket
// and no parser here: reading a request is Reader.cpp's, writing an answer Answer.cpp's.

#include "Gateway/HttpServer/Text.hpp"

#include "Gateway/HttpServer/Records.hpp"
#include "Support/Percent.hpp"
#include "Support/Utf8.hpp"

#include <optional>
#include <string>

namespace gateway::http {

// Splits on the raw separators first and decodes each piece afterwards, so an escaped slash or
// ampersand stays inside its piece. For example, "/a%2Fb/?x=1&y" gives the segments "a/b" and "",
// then the items x with "1" and y with no value.
Target decodeTarget(std::string_view target) {
  Target out;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  // Without a question mark, `question + 1` would wrap round to 0 and make the whole target the
  // query, hence the separate case.
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  // An empty path and "/" both give no segments. In any other path one leading slash is dropped,
  // and a doubled or trailing slash leaves an empty segment.
  if (!path.empty() && path != "/") {
    std::string_view rest = path.front() == '/' ? path.substr(1) : path;
    for (;;) {
      const auto slash = rest.find('/');
      out.segments.push_back(
          llm::utf8::sanitize(llm::percentDecoded(rest.substr(0, slash), false)));
      if (slash == std::string_view::npos)
        break;
      rest = rest.substr(slash + 1);
    }
  }
  std::size_t start = 0;
  // A separator at the very end adds no item, but two in a row do: "a&&b" gives a nameless item
  // without a value between a and b.
  while (start < query.size()) {
    std::size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos)
      end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    // The first equals sign parts name from value, so "a=b=c" has the value "b=c". "a" has no
    // value, while "a=" has an empty one.
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos)
      out.query.emplace_back(llm::percentDecoded(piece, true), std::nullopt);
    else
      out.query.emplace_back(llm::percentDecoded(piece.substr(0, equals), true),
                             llm::percentDecoded(piece.substr(equals + 1), true));
    start = end + 1;
  }
  return out;
}

// The first match in stored order wins when a name is repeated. The view borrows the stored value,
// so it must not outlive the request's headers.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (sameAsciiCase(n, name))
      return std::string_view(v);
  return std::nullopt;
}

std::string_view standardReason(int status) {
  switch (status) {
  case 100:
    return "Continue";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 204:
    return "No Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 413:
    return "Request Entity Too Large";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Range Not Satisfiable";
  case 422:
    return "Unprocessable Entity";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  // A status not listed, such as 418, gives an empty phrase, so callers must cope with one.
  default:
    return "";
  }
}

} // namespace gateway::http
