// A URL's grammar, and curl's reading of it into parts, kept for the last URL of each thread.

#include "Llm/Url.hpp"

#include "Support/Ascii.hpp"
#include "Support/PerThread.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace llm {
namespace {

// URL syntax

constexpr auto isAlpha = ascii::isLetter;
constexpr auto isDigit = ascii::isDigit;
constexpr auto isHex = ascii::isHexDigit;
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether `text` is a run of characters of the class, percent escapes allowed.
template <class F> bool allOf(std::string_view text, F allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // The bound comes first, so a cut-off escape is refused before its digits are read: in "%4"
      // at i = 0, i + 2 equals the size of 2.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
        return false;
      // Skips the two digits; the loop's own step then passes the percent sign's place.
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  // An empty text passes, so a part that may not be empty, such as the host, is tested for that by
  // its caller.
  return true;
}

bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

bool validIpLiteral(std::string_view inner) {
  if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
    // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    std::size_t i = 1;
    while (i < inner.size() && isHex(inner[i]))
      ++i;
    // At least one hex digit, the dot and one character after it are required: "v1.a" stops at the
    // dot with i = 2 and goes on, while "v1." ends there and fails.
    if (i == 1 || i >= inner.size() || inner[i] != '.' || i + 1 == inner.size())
      return false;
    for (char c : inner.substr(i + 1))
      if (!(isUnreserved(c) || isSubDelim(c) || c == ':'))
        return false;
    return true;
  }
  // inet_pton needs a terminated string, which a view into the URL is not.
  std::string address(inner);
  unsigned char buf[16];
  return inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

} // namespace

// scheme "://" host [":" port] path-abempty ["?" query] ["#" fragment].
bool usableUrl(std::string_view url) {
  // The first colon ends the scheme, so "localhost:8080/x" is refused for its scheme "localhost"
  // and not read as a host with a port.
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos)
    return false;
  const std::string scheme = ascii::lowered(url.substr(0, colon));
  if (scheme != "http" && scheme != "https")
    return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//"))
    return false;
  rest.remove_prefix(2);

  // The authority is cut off before the search for '@' and ':', because both may stand in a path
  // or query.
  const std::size_t authEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authEnd);
  // The tail keeps its delimiter, so a path cut from it is either empty or starts with '/'.
  std::string_view tail = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);

  // User information would put a password in the configuration and in messages.
  if (authority.find('@') != std::string_view::npos)
    return false;
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // The length leaves out both brackets: in "[::1]:80" close is 4 and the three characters "::1"
    // are tested, with ":80" left for the port.
    if (close == std::string_view::npos || !validIpLiteral(authority.substr(1, close - 1)))
      return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':')
      return false;
    port = after.empty() ? after : after.substr(1);
  } else {
    // An IPv6 address without brackets fails here: "::1" splits at its last colon into host ":"
    // and port "1", and a colon is not allowed in the host.
    const std::size_t portColon = authority.rfind(':');
    if (portColon != std::string_view::npos) {
      host = authority.substr(0, portColon);
      port = authority.substr(portColon + 1);
    }
    if (host.empty() || !allOf(host, [](char c) { return isUnreserved(c) || isSubDelim(c); }))
      return false;
  }
  for (char c : port)
    if (!isDigit(c))
      return false;

  // The fragment goes first because it may hold a '?' of its own: "/a#b?c" has the path "/a" and
  // no query.
  const std::size_t hash = tail.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : tail.substr(hash + 1);
  tail = tail.substr(0, hash);
  const std::size_t question = tail.find('?');
  const std::string_view query =
      question == std::string_view::npos ? "" : tail.substr(question + 1);
  const std::string_view path = tail.substr(0, question);
  const auto queryChar = [](char c) { return isPchar(c) || c == '/' || c == '?'; };
  return allOf(path, [](char c) { return isPchar(c) || c == '/'; }) && allOf(query, queryChar) &&
         allOf(fragment, queryChar);
}

namespace {

// Owns one curl URL handle; a copy would free it twice. The handle is null when curl could not
// allocate it, so users test `u` before the first call.
struct UrlHandle {
  CURLU *u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle &) = delete;
  UrlHandle &operator=(const UrlHandle &) = delete;
  // A part that is absent and one that curl fails to give both come back empty. Curl allocates the
  // text, so it is copied and then released with curl_free.
  std::string part(CURLUPart which, unsigned flags = 0) const {
    char *text = nullptr;
    if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text)
      return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
};

std::expected<UrlParts, std::string> curlsReading(const std::string &url) {
  UrlHandle h;
  if (!h.u)
    return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  if (const CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  UrlParts p;
  p.host = h.part(CURLUPART_HOST);
  p.origin = {ascii::lowered(h.part(CURLUPART_SCHEME)), ascii::lowered(p.host),
              h.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  p.userInfo = !h.part(CURLUPART_USER).empty() || !h.part(CURLUPART_PASSWORD).empty();
  p.zone = !h.part(CURLUPART_ZONEID).empty();
  p.target = h.part(CURLUPART_PATH);
  if (p.target.empty())
    p.target.push_back('/');
  // The fragment is left out of the target, since it is not sent to a server. An empty query adds
  // no '?'.
  if (const std::string query = h.part(CURLUPART_QUERY); !query.empty()) {
    p.target.push_back('?');
    p.target.append(query);
  }
  return p;
}

} // namespace

UrlReading readUrl(const std::string &url) {
  struct Last {
    std::string url;
    UrlReading reading;
    bool known = false;
  };
  Last *last = PerThread<Last>::get();
  // Only an identical string counts as the same URL, and the caller gets a copy, so changing the
  // result leaves the kept reading alone.
  if (last && last->known && url == last->url)
    return last->reading;
  // The two judgements are independent: curl may read a URL that the grammar refuses, so a caller
  // that needs both must look at both. Without a thread slot this still works, just with no reuse.
  UrlReading reading{usableUrl(url), curlsReading(url)};
  if (last) {
    // If a copy below throws, the entry stays unknown and cannot pair the new reading with the old
    // URL.
    last->known = false; // until both are set
    last->reading = reading;
    last->url = url;
    last->known = true;
  }
  return reading;
}

std::expected<Origin, std::string> originOf(const std::string &url) {
  // This is the function's own copy of the parts, so moving the error or the origin out of it does
  // not empty the thread's kept reading.
  auto parts = readUrl(url).parts;
  if (!parts)
    return std::unexpected(std::move(parts.error()));
  if (parts->userInfo)
    return std::unexpected(std::string("Redirect to a URL with user information refused."));
  return std::move(parts->origin);
}

std::string redirectTarget(const std::string &from, const std::string &location) {
  UrlHandle h;
  if (h.u &&
      curl_url_set(h.u, CURLUPART_URL, from.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(h.u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    if (std::string whole = h.part(CURLUPART_URL); !whole.empty())
      return whole;
  }
  return location;
}

} // namespace llm
