#include "Program/AddressPolicy.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace llm {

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

std::optional<unsigned> portOf(std::string_view text, unsigned otherwise) {
  if (text.empty())
    return otherwise;
  unsigned port = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc{} ||
      port == 0 || port > 65535)
    return std::nullopt;
  return port;
}

bool machineAddress(const sockaddr *address, const std::vector<std::string> &own) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(address);
    const std::uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127 || host == 0)
      return true;
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const auto *in = reinterpret_cast<const sockaddr_in6 *>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in->sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in->sin6_addr))
      return true;
    if (IN6_IS_ADDR_V4MAPPED(&in->sin6_addr)) {
      const std::uint8_t *b = in->sin6_addr.s6_addr + 12;
      if (b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0))
        return true;
      ::inet_ntop(AF_INET, b, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    }
  } else {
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
    if (i->ifa_addr == nullptr)
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    else if (i->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
    if (text[0] != '\0')
      own.emplace_back(text);
  }
  ::freeifaddrs(list);
  return own;
}

std::expected<Resolved, std::string> destination(const std::string &host, unsigned port,
                                                 const std::vector<unsigned> &forwarded) {
  if (port == 0 || port > 65535)
    return std::unexpected("the port " + std::to_string(port) + " is not one");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo *found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::unexpected(host + " could not be resolved (" + ::gai_strerror(rc) + ")");
  Resolved resolved;
  resolved.list.reset(found);
  const auto own = interfaceAddresses();
  bool machine = false;
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next)
    machine = machine || machineAddress(a->ai_addr, own);
  if (!machine)
    return resolved;
  if (std::ranges::find(forwarded, port) == forwarded.end())
    return std::unexpected("a run reaches no port of this machine but those forwarded to it, and " +
                           host + ":" + std::to_string(port) + " is not one");
  // A forwarded port is reached on 127.0.0.1, whatever name led to it.
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST;
  found = nullptr;
  if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found) != 0)
    return std::unexpected(std::string("127.0.0.1 could not be resolved"));
  resolved.list.reset(found);
  return resolved;
}

std::optional<std::string> proxyRefusal(const std::string &host, unsigned port,
                                        const std::vector<unsigned> &forwarded) {
  auto where = destination(host, port, forwarded);
  if (!where)
    return where.error();
  return std::nullopt;
}

} // namespace llm
