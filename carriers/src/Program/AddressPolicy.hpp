#pragma once

// Where a run's proxy may connect. A host is resolved here and each of its addresses checked
// against this machine's own (loopback, the unspecified address, link-local ones, those of its
// interfaces, as themselves or mapped into IPv6): an outside host is reached at the addresses
// that were checked, and this machine only on a port forwarded to the run, never on one of the
// gateway's.

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace llm {

// An authority's host and port ("host", "host:port", "[v6]:port"); nothing when it has a user's
// part or a bracket left open.
std::optional<std::pair<std::string_view, std::string_view>> splitAuthority(std::string_view all);

// A port's text, or `otherwise` when there is none; nothing when it is no port.
std::optional<unsigned> portOf(std::string_view text, unsigned otherwise);

// The host and port that an http:// or https:// URL names, its scheme's port where it names
// none ("https://user@host:8443/v1": host, 8443); nothing for any other URL.
std::optional<std::pair<std::string_view, unsigned>> urlHostPort(std::string_view url);

// Whether a host is written as an address ("192.0.2.7", "2001:db8::7"), which names no lookup.
[[nodiscard]] bool numericHost(std::string_view host);

// One address of a host, as connect(2) takes it.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The address with its port set.
Address withPort(Address address, unsigned port);
// The address as a request's target names it: "192.0.2.7:443", "[2001:db8::7]:443".
std::string authorityText(const Address &address, unsigned port);

// A host's addresses, or the sentence that says why it has none.
using Resolver =
    std::function<std::expected<std::vector<Address>, std::string>(const std::string &host)>;

// The system's resolver (getaddrinfo): names, and numbers in every form it reads.
std::expected<std::vector<Address>, std::string> resolveHost(const std::string &host);

// The addresses of this machine's interfaces, as text.
std::vector<std::string> interfaceAddresses();

// Whether an address is one of this machine's: its loopback, the unspecified address, a
// link-local address, or an address of one of its interfaces (`own`), also mapped into IPv6.
bool machineAddress(const Address &address, const std::vector<std::string> &own);

// Whether the person's NO_PROXY list names host:port, so that the run's proxy connects to it
// itself rather than through the person's proxy: "*"; a name, and every name under it
// ("example.com", ".example.com" and "*.example.com" alike); an address, or a block of them
// ("10.0.0.0/8", "fd00::/8"), for a host written as an address. An entry with a port ("host:8080",
// "[fd00::1]:8080") names that port alone. Names are compared without regard to case.
[[nodiscard]] bool namedDirect(std::string_view noProxy, std::string_view host, unsigned port);

// What a run may reach of this machine.
struct AddressPolicy {
  std::vector<unsigned> forwarded;
  std::set<unsigned> gatewayPorts;
};

// Why a connection is not made: the status line's code and reason, and the sentence.
struct ConnectRefusal {
  std::string status;
  std::string sentence;
};

// Where a run's connection to host:port goes: an outside host at the addresses that were
// checked, or this machine's loopback for a forwarded port.
struct Destination {
  std::vector<Address> addresses;
  bool outside = true;
};

[[nodiscard]] std::expected<Destination, ConnectRefusal> destination(const std::string &host,
                                                                     unsigned port,
                                                                     const AddressPolicy &policy,
                                                                     const Resolver &resolve);

} // namespace llm
