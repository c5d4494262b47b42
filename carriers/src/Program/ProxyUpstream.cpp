#include "Program/ProxyUpstream.hpp"

#include "Program/AddressPolicy.hpp"
#include "Support/Ascii.hpp"
#include "Support/Percent.hpp"

#include <algorithm>
#include <cstdint>

namespace llm {
namespace {

std::string base64(std::string_view bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out.push_back(k <= n ? digits[(group >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

} // namespace

std::expected<Upstream, std::string> upstreamOf(std::string_view url) {
  std::string_view scheme = "http";
  std::string_view rest = url;
  if (const auto at = url.find("://"); at != std::string_view::npos) {
    scheme = url.substr(0, at);
    rest = url.substr(at + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view user;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    user = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  const auto parts = splitAuthority(rest);
  const auto port = parts ? portOf(parts->second, 80) : std::nullopt;
  const std::string shown = std::string(scheme) + "://" + std::string(rest);
  if (!ascii::equalIgnoringCase(scheme, "http"))
    return std::unexpected("The proxy " + shown +
                           " is not an http:// proxy, the only kind that a run's requests go on "
                           "through.");
  if (!parts || parts->first.empty() || !port)
    return std::unexpected("The proxy " + shown + " is not a proxy's address.");
  Upstream upstream{std::string(parts->first), *port, {}, shown};
  if (!user.empty())
    upstream.authorization =
        "Proxy-Authorization: Basic " + base64(llm::percentDecoded(user)) + "\r\n";
  return upstream;
}

} // namespace llm
