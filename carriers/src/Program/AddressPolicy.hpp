#pragma once

// Where a run's proxy may connect: a host's address is checked against this machine's own
// (its loopback, the unspecified address, each interface's) and only ports forwarded to the run
// reach those.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

namespace llm {

// An authority's host and port ("host", "host:port", "[v6]:port"); nothing when it has a user's
// part or a bracket left open.
std::optional<std::pair<std::string_view, std::string_view>> splitAuthority(std::string_view all);

// A port's text, or `otherwise` when there is none; nothing when it is no port.
std::optional<unsigned> portOf(std::string_view text, unsigned otherwise);

// Whether an address is one of this machine's: its loopback, the unspecified address, or an
// address of one of its interfaces.
bool machineAddress(const sockaddr *address, const std::vector<std::string> &own);

std::vector<std::string> interfaceAddresses();

struct Resolved {
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list{nullptr, &::freeaddrinfo};
};

// Where a proxied connection is to go, or the sentence that refuses it.
std::expected<Resolved, std::string> destination(const std::string &host, unsigned port,
                                                 const std::vector<unsigned> &forwarded);

// For tests: whether the proxy of a run forwarding `forwarded` lets a connection to host:port
// through, given what the host resolved to; the refusal's sentence when not.
[[nodiscard]] std::optional<std::string> proxyRefusal(const std::string &host, unsigned port,
                                                      const std::vector<unsigned> &forwarded);

} // namespace llm
