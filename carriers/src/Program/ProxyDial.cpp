#include "Program/ProxyDial.hpp"

#include "Program/BodyEnd.hpp"
#include "Support/Ascii.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace llm {
namespace {

// What a connect, and the person's proxy's answer to a CONNECT, may take.
constexpr timeval connectLimit{10, 0};

Fd connectTo(const Address &address) {
  Fd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return {};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &connectLimit, sizeof connectLimit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address.storage), address.length) !=
      0)
    return {};
  return fd;
}

Fd connectToAny(const std::vector<Address> &addresses) {
  for (const auto &address : addresses)
    if (Fd fd = connectTo(address))
      return fd;
  return {};
}

Address loopbackAddress(unsigned port) {
  Address address;
  auto &in = reinterpret_cast<sockaddr_in &>(address.storage);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.length = sizeof in;
  return withPort(address, port);
}

// Reads the person's proxy's answer to a CONNECT: true when it let the tunnel through; `status`
// its status line, `after` what came after its head.
bool tunnelOpened(const Fd &fd, std::string &status, std::string &after) {
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &connectLimit, sizeof connectLimit);
  std::string got;
  char buffer[4096];
  while (got.find("\r\n\r\n") == std::string::npos && got.size() <= headRoom) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos)
    return false;
  status = got.substr(0, got.find("\r\n"));
  after = got.substr(end + 4);
  // "HTTP/1.1 200 ..."
  const auto space = status.find(' ');
  return space != std::string::npos && status.size() > space + 1 && status[space + 1] == '2';
}

constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";

constexpr std::string_view noWeb = "This run may not use the web: its grant has no Web.";

// Where the run's connection to its target goes, when its reach holds it: a host that it may
// not reach is not even looked up, since a lookup carries what the name holds. Without the web
// a run reaches beside its agent's hosts only this machine's forwarded ports, which it names as
// addresses or as localhost.
std::expected<Destination, ConnectRefusal> reachable(const DialSettings &settings,
                                                     const ProxyTarget &target) {
  const bool held = settings.reach.reaches(target.host, target.port);
  if (!held && !numericHost(target.host) && !ascii::equalIgnoringCase(target.host, "localhost"))
    return std::unexpected(ConnectRefusal{"403 Forbidden", std::string(noWeb)});
  auto where = destination(target.host, target.port, settings.policy, settings.resolve);
  if (where && where->outside && !held)
    return std::unexpected(ConnectRefusal{"403 Forbidden", std::string(noWeb)});
  return where;
}

// A connection to the person's proxy, with the tunnel to `handed` opened through it for a
// CONNECT.
std::expected<Dialed, ConnectRefusal> throughUpstream(const DialSettings &settings,
                                                      const Upstream &up, bool tunnel,
                                                      const std::string &handed) {
  auto found = settings.resolve ? settings.resolve(up.host) : resolveHost(up.host);
  if (!found)
    return std::unexpected(
        ConnectRefusal{"502 Bad Gateway",
                       "The proxy " + up.shown + " could not be resolved: " + found.error() + "."});
  const auto own = interfaceAddresses();
  std::vector<Address> addresses;
  for (const auto &address : *found)
    if (!settings.policy.gatewayPorts.contains(up.port) || !machineAddress(address, own))
      addresses.push_back(withPort(address, up.port));
  if (addresses.empty())
    return std::unexpected(ConnectRefusal{
        "502 Bad Gateway",
        "The proxy " + up.shown + " is a port of the gateway's own, which no run reaches."});
  Dialed dialed;
  dialed.server = connectToAny(addresses);
  if (!dialed.server)
    return std::unexpected(
        ConnectRefusal{"502 Bad Gateway", "The proxy " + up.shown + " could not be reached."});
  if (!tunnel)
    return dialed;
  (void)writeAll(dialed.server, "CONNECT " + handed + " HTTP/1.1\r\nHost: " + handed + "\r\n" +
                                    up.authorization + "\r\n");
  std::string status, after;
  if (!tunnelOpened(dialed.server, status, after))
    return std::unexpected(ConnectRefusal{
        "502 Bad Gateway",
        status.empty() ? "The proxy " + up.shown + " did not answer the CONNECT to " + handed + "."
                       : "The proxy " + up.shown + " answered the CONNECT to " + handed +
                             " with \"" + status + "\"."});
  dialed.toClient = std::string(established) + after;
  return dialed;
}

} // namespace

// Makes a connection for the agent, on a thread of its own: resolves, checks, connects, and
// opens the tunnel through the person's proxy. A refusal whose status is empty is told by a
// close.
std::expected<Dialed, ConnectRefusal> dial(const DialSettings &settings, DialJob dial) {
  if (dial.forwardedPort != 0) {
    Fd server = connectTo(loopbackAddress(dial.forwardedPort));
    if (!server)
      return std::unexpected(ConnectRefusal{});
    return Dialed{std::move(server), std::move(dial.rest), {}, {}, {}};
  }
  const ProxyTarget &target = dial.target;
  auto where = reachable(settings, target);
  if (!where)
    return std::unexpected(std::move(where.error()));

  const bool chained = where->outside && settings.upstream &&
                       !namedDirect(settings.noProxy, target.host, target.port);
  // The person's proxy is handed the checked address; an IPv4 one where there is one, as a
  // proxy's own network most likely has.
  const auto checked = std::ranges::find_if(
      where->addresses, [](const Address &a) { return a.storage.ss_family == AF_INET; });
  const Address &handed = checked != where->addresses.end() ? *checked : where->addresses.front();
  const std::string handedAuthority = authorityText(handed, target.port);
  std::string toServer = std::move(dial.rest);
  Gate forth, back;
  if (!target.tunnel) {
    auto plain = rewriteHead(
        dial.head,
        HeadRoute{chained ? "http://" + handedAuthority + target.path : std::string(),
                  target.authority,
                  chained && *settings.upstream ? (*settings.upstream)->authorization : ""});
    if (!plain)
      return std::unexpected(std::move(plain.error()));
    auto &[head, end] = *plain;
    std::string body = std::move(toServer);
    toServer = std::move(head);
    if (end(body, toServer) == GateSays::Broken)
      return std::unexpected(ConnectRefusal{
          "400 Bad Request", "The request's chunks are not framed as HTTP/1.1 frames them."});
    forth = std::move(end);
    back = AnswerEnd(dial.head.starts_with("HEAD "));
  }

  Dialed dialed;
  if (chained) {
    if (!*settings.upstream)
      return std::unexpected(ConnectRefusal{"502 Bad Gateway", settings.upstream->error()});
    auto opened = throughUpstream(settings, **settings.upstream, target.tunnel, handedAuthority);
    if (!opened)
      return std::unexpected(std::move(opened.error()));
    dialed = std::move(*opened);
  } else {
    dialed.server = connectToAny(where->addresses);
    if (!dialed.server)
      return std::unexpected(ConnectRefusal{"502 Bad Gateway", target.host + ":" +
                                                                   std::to_string(target.port) +
                                                                   " could not be reached."});
    if (target.tunnel)
      dialed.toClient = std::string(established);
  }
  dialed.toServer = std::move(toServer);
  dialed.forth = std::move(forth);
  dialed.back = std::move(back);
  return dialed;
}

} // namespace llm
