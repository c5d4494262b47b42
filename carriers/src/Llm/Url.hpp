#pragma once

// A model server's URL read once into the parts that the HTTP clients use (its scheme, host,
// port and target) and whether it is one that a request may name at all. The clients' own;
// curl stays in Url.cpp.

#include <expected>
#include <string>
#include <string_view>

namespace llm {

// One absolute http or https URI of RFC 3986 with a non-empty host and no user information.
[[nodiscard]] bool usableUrl(std::string_view url);

// Where a request goes: two URLs of one origin reach the same server with the same keys.
struct Origin {
  std::string scheme, host, port; // scheme and host in lower case; the scheme's port if none
  bool operator==(const Origin &) const = default;
};

// A URL as curl reads it.
struct UrlParts {
  Origin origin;
  std::string host;   // as written ("[::1]" for an IPv6 address)
  std::string target; // path and query; "/" for none
  bool userInfo = false, zone = false;
};

struct UrlReading {
  bool usable = false;                        // usableUrl
  std::expected<UrlParts, std::string> parts; // or curl's sentence of why it does not read
};

// The URL read, both ways. The last reading stays on the thread: a gateway asks the same few
// servers over and over, and curl's parser costs more than the rest of a request's set-up.
[[nodiscard]] UrlReading readUrl(const std::string &url);

// The URL's origin, or why it has none (curl's sentence, or the user information it holds).
[[nodiscard]] std::expected<Origin, std::string> originOf(const std::string &url);

// A redirect's Location as curl takes it: read against the URL of the hop it came on, or as it
// stands when it does not read so.
[[nodiscard]] std::string redirectTarget(const std::string &from, const std::string &location);

} // namespace llm
