#include "Program/AddressPolicy.hpp"

#include "Support/Ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

namespace llm {

// Both parts are views into the argument and live no longer than its text. "[::1]:443" gives "::1"
// and "443"; without a port the second part is empty, which portOf turns into the default.
std::optional<std::pair<std::string_view, std::string_view>> splitAuthority(std::string_view all) {
  if (all.find('@') != std::string_view::npos)
    return std::nullopt;
  if (all.starts_with('[')) {
    const auto close = all.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    const bool port = close + 1 < all.size() && all[close + 1] == ':';
    return std::pair{all.substr(1, close - 1), port ? all.substr(close + 2) : std::string_view{}};
  }
  const auto colon = all.rfind(':');
  if (colon == std::string_view::npos)
    return std::pair{all, std::string_view{}};
  return std::pair{all.substr(0, colon), all.substr(colon + 1)};
}

// With 443 as the default, an empty text gives 443, while "0" and "70000" give none.
std::optional<unsigned> portOf(std::string_view text, unsigned otherwise) {
  if (text.empty())
    return otherwise;
  unsigned port = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc{} ||
      port == 0 || port > 65535)
    return std::nullopt;
  return port;
}

std::optional<std::pair<std::string_view, unsigned>> urlHostPort(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return std::nullopt;
  const auto named = [&](std::string_view name) {
    return ascii::equalIgnoringCase(url.substr(0, scheme), name);
  };
  // 0 marks a scheme that is neither of the two, and such a URL is turned down.
  const unsigned otherwise = named("https") ? 443 : named("http") ? 80 : 0;
  if (otherwise == 0)
    return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment are cut off before the '@' is looked for, so one in a path is not
  // taken for the end of user information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  const auto parts = splitAuthority(rest);
  const auto port = parts ? portOf(parts->second, otherwise) : std::nullopt;
  if (!parts || parts->first.empty() || !port)
    return std::nullopt;
  return std::pair{parts->first, *port};
}

namespace {

// An address's family and its bytes (4 or 16).
struct Numeric {
  int family = AF_UNSPEC;
  std::uint8_t bytes[16] = {};
};

std::optional<Numeric> numericOf(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  Numeric n;
  if (::inet_pton(AF_INET, copy.c_str(), n.bytes) == 1)
    n.family = AF_INET;
  else if (::inet_pton(AF_INET6, copy.c_str(), n.bytes) == 1)
    n.family = AF_INET6;
  else
    return std::nullopt;
  return n;
}

} // namespace

bool numericHost(std::string_view host) { return numericOf(host).has_value(); }

namespace {

// Whether the first `bits` bits of the two addresses are the same.
bool samePrefix(const Numeric &a, const Numeric &b, unsigned bits) {
  if (a.family != b.family)
    return false;
  std::size_t i = 0;
  // Whole bytes first, then the bits left over: a /20 compares two bytes and then four bits under
  // the mask 0xF0.
  for (; bits >= 8; bits -= 8, ++i)
    if (a.bytes[i] != b.bytes[i])
      return false;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
  // The test for 0 comes first because after all 128 bits of an IPv6 address i is 16, past the end
  // of the bytes.
  return bits == 0 || (a.bytes[i] & mask) == (b.bytes[i] & mask);
}

// One entry of a NO_PROXY list, without the blanks around it.
bool entryNames(std::string_view entry, std::string_view host, unsigned port) {
  std::string_view name = entry;
  std::optional<unsigned> only;
  // "[v6]:port", "[v6]", "host:port"; a bare IPv6 address has more than one colon.
  if (entry.starts_with('[') || std::ranges::count(entry, ':') == 1) {
    const auto parts = splitAuthority(entry);
    if (!parts)
      return false;
    name = parts->first;
    if (!parts->second.empty()) {
      // The text is not empty here, so the default of 0 is not used.
      only = portOf(parts->second, 0);
      if (!only)
        return false;
    }
  }
  if (only && *only != port)
    return false;
  const auto slash = name.find('/');
  const auto address = numericOf(name.substr(0, slash));
  if (address) {
    // An entry that is an address matches only a host written as an address; a host name is not
    // resolved for it.
    const auto asked = numericOf(host);
    if (!asked)
      return false;
    const unsigned width = address->family == AF_INET ? 32 : 128;
    // Without a slash all bits count, so the entry names that single address.
    unsigned bits = width;
    if (slash != std::string_view::npos) {
      const std::string_view text = name.substr(slash + 1);
      if (std::from_chars(text.data(), text.data() + text.size(), bits).ec != std::errc{} ||
          bits > width)
        return false;
    }
    return samePrefix(*address, *asked, bits);
  }
  // "*.example.com" and ".example.com" both become "example.com", so they name the bare domain as
  // well as what lies under it.
  if (name.starts_with("*."))
    name.remove_prefix(2);
  else if (name.starts_with('.'))
    name.remove_prefix(1);
  // A slash is a prefix length only after an address; behind a name it makes the entry match
  // nothing.
  if (name.empty() || slash != std::string_view::npos)
    return false;
  const std::string want = ascii::lowered(name), have = ascii::lowered(host);
  // The dot before the suffix keeps whole labels: "a.example.com" matches "example.com",
  // "badexample.com" does not.
  return have == want || (have.size() > want.size() && have.ends_with(want) &&
                          have[have.size() - want.size() - 1] == '.');
}

bool machineV4(const std::uint8_t *b) {
  // Loopback, "this network" (0.0.0.0 among it), link-local.
  return b[0] == 127 || b[0] == 0 || (b[0] == 169 && b[1] == 254);
}

} // namespace

bool namedDirect(std::string_view noProxy, std::string_view host, unsigned port) {
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    std::string_view entry = noProxy.substr(0, comma);
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
      entry.remove_suffix(1);
    // A lone "*" names every host on every port; an empty entry, as between two commas, names
    // none.
    if (entry == "*" || (!entry.empty() && entryNames(entry, host, port)))
      return true;
  }
  return false;
}

// Works on its own copy, so the caller's address keeps its port. An address of another family
// comes back unchanged.
Address withPort(Address address, unsigned port) {
  const auto net = htons(static_cast<std::uint16_t>(port));
  if (address.storage.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(&address.storage)->sin_port = net;
  else if (address.storage.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(&address.storage)->sin6_port = net;
  return address;
}

std::string authorityText(const Address &address, unsigned port) {
  char text[INET6_ADDRSTRLEN] = {};
  const bool v4 = address.storage.ss_family == AF_INET;
  if (v4)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&address.storage)->sin_addr, text,
                sizeof text);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&address.storage)->sin6_addr,
                text, sizeof text);
  std::string authority;
  // The 8 is room for two brackets, a colon and five digits of port.
  authority.reserve(sizeof text + 8);
  if (!v4)
    authority.push_back('[');
  authority.append(text);
  authority.append(v4 ? ":" : "]:");
  authority.append(std::to_string(port));
  return authority;
}

std::expected<std::vector<Address>, std::string> resolveHost(const std::string &host) {
  addrinfo hints{};
  // One socket type, as getaddrinfo would otherwise list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo *found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(host + " could not be resolved (" + ::gai_strerror(rc) + ")");
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::vector<Address> addresses;
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
    // The length check keeps the copy below within the storage.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    addresses.push_back(address);
  }
  if (addresses.empty())
    return std::unexpected(host + " could not be resolved (it has no Internet address)");
  return addresses;
}

bool machineAddress(const Address &address, const std::vector<std::string> &own) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.storage.ss_family == AF_INET) {
    const auto &in = reinterpret_cast<const sockaddr_in &>(address.storage);
    if (machineV4(reinterpret_cast<const std::uint8_t *>(&in.sin_addr)))
      return true;
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (address.storage.ss_family == AF_INET6) {
    const auto &in = reinterpret_cast<const sockaddr_in6 &>(address.storage);
    const std::uint8_t *b = in.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in.sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in.sin6_addr) ||
        IN6_IS_ADDR_LINKLOCAL(&in.sin6_addr))
      return true;
    // An IPv4 address mapped into IPv6 (::ffff:a.b.c.d), or in the older compatible form
    // (::a.b.c.d), is judged as itself.
    if (IN6_IS_ADDR_V4MAPPED(&in.sin6_addr) || IN6_IS_ADDR_V4COMPAT(&in.sin6_addr)) {
      if (machineV4(b + 12))
        return true;
      ::inet_ntop(AF_INET, b + 12, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
    }
  } else {
    // An address of another family counts as the machine's, which puts it under the stricter rule
    // in destination.
    return true;
  }
  return std::ranges::find(own, std::string(text)) != own.end();
}

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> own;
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0)
    return own;
  for (const ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address.
    if (i->ifa_addr == nullptr)
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    else if (i->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
    // Entries of other families leave the text empty and are dropped.
    if (text[0] != '\0')
      own.emplace_back(text);
  }
  ::freeifaddrs(list);
  return own;
}

std::expected<Destination, ConnectRefusal> destination(const std::string &host, unsigned port,
                                                       const AddressPolicy &policy,
                                                       const Resolver &resolve) {
  // Checked before withPort, whose cast to 16 bits would turn 65616 into 80.
  if (port == 0 || port > 65535)
    return std::unexpected(
        ConnectRefusal{"400 Bad Request", "the port " + std::to_string(port) + " is not one"});
  auto found = resolve ? resolve(host) : resolveHost(host);
  if (!found)
    return std::unexpected(ConnectRefusal{"502 Bad Gateway", std::move(found.error())});
  const auto own = interfaceAddresses();
  // One address of this machine among several is enough to judge the whole host as this machine.
  const bool machine = std::ranges::any_of(
      *found, [&](const Address &address) { return machineAddress(address, own); });
  if (!machine) {
    Destination outside;
    // The caller gets the very addresses that were judged, so connecting needs no second lookup,
    // which could answer differently.
    for (const auto &address : *found)
      outside.addresses.push_back(withPort(address, port));
    return outside;
  }
  // A port in both lists is refused: the gateway's own ports win over the forwarded ones.
  if (std::ranges::find(policy.forwarded, port) == policy.forwarded.end() ||
      policy.gatewayPorts.contains(port))
    return std::unexpected(ConnectRefusal{
        "403 Forbidden", "a run reaches no port of this machine but those forwarded to it, and " +
                             host + ":" + std::to_string(port) + " is not one"});
  // A forwarded port is reached on 127.0.0.1, whatever name led to it.
  Address loopback;
  auto &in = reinterpret_cast<sockaddr_in &>(loopback.storage);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loopback.length = sizeof in;
  return Destination{{withPort(loopback, port)}, false};
}

} // namespace llm
