/*
 * Splits a proxy's URL by hand into scheme, user's part, host and port, and gives either an
 * `Upstream` or a sentence to show.
 */
#include "Program/ProxyUpstream.hpp"

#include "Program/AddressPolicy.hpp"
#include "Support/Ascii.hpp"
#include "Support/Base64.hpp"
#include "Support/Percent.hpp"

#include <algorithm>
#include <cstdint>

namespace llm {

std::expected<Upstream, std::string> upstreamOf(std::string_view url) {
  std::string_view scheme = "http";
  std::string_view rest = url;
  if (const auto at = url.find("://"); at != std::string_view::npos) {
    scheme = url.substr(0, at);
    rest = url.substr(at + 3);
  }
  // Cut before the search for '@', so that one in a path or query is not taken for the end of the
  // user's part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view user;
  // The last '@' counts: "u:p@q@host:3128" gives the user "u:p@q" and leaves "host:3128".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    user = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  const auto parts = splitAuthority(rest);
  const auto port = parts ? portOf(parts->second, 80) : std::nullopt;
  // Built once the user's part is gone, so no password gets into the sentences.
  const std::string shown = std::string(scheme) + "://" + std::string(rest);
  if (!ascii::equalIgnoringCase(scheme, "http"))
    return std::unexpected("The proxy " + shown +
                           " is not an http:// proxy, the only kind that a run's requests go on "
                           "through.");
  if (!parts || parts->first.empty() || !port)
    return std::unexpected("The proxy " + shown + " is not a proxy's address.");
  Upstream upstream{std::string(parts->first), *port, {}, shown};
  // Decoded first, as Basic encodes the plain bytes: "a%40b:c" goes as "a@b:c". The line brings
  // its own line break, since heads append it as it is; without a user it stays empty and adds
  // nothing.
  if (!user.empty())
    upstream.authorization = "Proxy-Authorization: Basic " +
                             base64Encoded(llm::percentDecoded(user), Base64::Standard) + "\r\n";
  return upstream;
}

} // namespace llm
