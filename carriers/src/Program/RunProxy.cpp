#include "Program/RunProxy.hpp"

#include "Llm/ChunkedBody.hpp"
#include "Posix/DescriptorLimit.hpp"
#include "Posix/Exhausted.hpp"
#include "Posix/Fd.hpp"
#include "Posix/Relay.hpp"
#include "Support/Percent.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a proxy connection may send before its request's head is whole.
constexpr std::size_t headRoom = 16 * 1024;
// What a connect, and the person's proxy's answer to a CONNECT, may take.
constexpr timeval connectLimit{10, 0};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

void answer(const Fd &client, std::string_view status, const std::string &sentence) {
  // An agent that reads no answer loses it alone.
  (void)writeAll(client, "HTTP/1.1 " + std::string(status) +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                             "Content-Length: " +
                             std::to_string(sentence.size() + 1) + "\r\n\r\n" + sentence + "\n");
}

// The target of a request's head: "CONNECT host:port" or an absolute-form http URL, whose path
// and query (`path`) follow its authority.
struct Target {
  std::string host;
  unsigned port = 0;
  bool tunnel = false;
  std::string path;
  // As the agent wrote it, for a Host header that it left out.
  std::string authority;
};

std::optional<Target> targetOf(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto space = line.find(' ');
  if (space == std::string_view::npos)
    return std::nullopt;
  const std::string_view method = line.substr(0, space);
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  bool tunnel = false;
  std::string_view authority, path;
  if (method == "CONNECT") {
    tunnel = true;
    authority = target;
  } else if (target.starts_with("http://")) {
    authority = target.substr(7);
    const auto end = std::min(authority.find_first_of("/?#"), authority.size());
    path = authority.substr(end);
    authority = authority.substr(0, end);
  } else {
    return std::nullopt;
  }
  const auto parts = splitAuthority(authority);
  if (!parts || parts->first.empty())
    return std::nullopt;
  // A tunnel names its port; a request's URL may leave it to its scheme.
  const auto port = portOf(parts->second, tunnel ? 0 : 80);
  if (!port || *port == 0)
    return std::nullopt;
  std::string rest(path.substr(0, path.find('#')));
  if (rest.empty() || rest.front() != '/')
    rest.insert(0, "/");
  return Target{std::string(parts->first), *port, tunnel, std::move(rest), std::string(authority)};
}

// A request's chunks are read as strictly as HTTP/1.1 frames them, their trailers within what a
// head may take: what a next hop could frame otherwise is not passed on.
constexpr ChunkRules requestChunks{false, 1024, headRoom};
// An answer's chunks as a client reads them: the agent is the one who reads them next.
constexpr ChunkRules answerChunks{true, 1024, headRoom};

// Where a body ends: by its length, or by its chunks and trailers. As a gate, it passes the body
// on and nothing after it; a chunk framed otherwise than HTTP/1.1 frames one breaks it.
class BodyEnd {
public:
  static BodyEnd ofLength(std::uint64_t length) {
    BodyEnd end;
    end.left_ = length;
    return end;
  }
  static BodyEnd ofChunks(ChunkRules rules) {
    BodyEnd end;
    end.chunks_.emplace(rules);
    return end;
  }

  GateSays operator()(std::string_view bytes, std::string &out) {
    if (!chunks_) {
      const auto take = static_cast<std::size_t>(
          std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(bytes.size())));
      out.append(bytes.substr(0, take));
      left_ -= take;
      return left_ == 0 ? GateSays::Done : GateSays::More;
    }
    while (!bytes.empty() && !chunks_->done()) {
      const auto read = chunks_->read(bytes);
      if (chunks_->fault() != ChunkedBody::Fault::None)
        return GateSays::Broken;
      out.append(bytes.substr(0, read.used));
      bytes.remove_prefix(read.used);
    }
    return chunks_->done() ? GateSays::Done : GateSays::More;
  }

private:
  std::uint64_t left_ = 0;
  std::optional<ChunkedBody> chunks_;
};

bool hopByHop(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "proxy-connection") ||
         iequals(name, "keep-alive");
}

// A Content-Length's value: one number that fits.
std::optional<std::uint64_t> lengthOf(std::string_view value) {
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || error != std::errc{} || end != value.data() + value.size())
    return std::nullopt;
  return n;
}

// Where the answer to a plain request ends, as a gate on what the server sends: its head goes
// back with "Connection: close" (an interim answer's as it came), its body by its framing, and
// once it is whole the agent's side closes, so that an agent keeps no connection on which a
// second request would go nowhere.
class AnswerEnd {
public:
  explicit AnswerEnd(bool toHead) : toHead_(toHead) {}

  GateSays operator()(std::string_view bytes, std::string &out) {
    while (!bytes.empty()) {
      if (body_)
        return (*body_)(bytes, out);
      if (!toEnd_) {
        const std::size_t before = head_.size();
        const std::size_t taken =
            std::min(bytes.size(), headRoom + 4 - std::min(before, headRoom + 4));
        head_.append(bytes.substr(0, taken));
        // What is no HTTP answer goes as it came, to the server's close.
        static constexpr std::string_view http = "HTTP/";
        if (!http.starts_with(std::string_view(head_).substr(0, http.size()))) {
          toEnd_ = true;
          out.append(head_).append(bytes.substr(taken));
          head_.clear();
          return GateSays::More;
        }
        const auto end = head_.find("\r\n\r\n", before > 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          if (head_.size() > headRoom)
            return GateSays::Broken;
          return GateSays::More;
        }
        bytes.remove_prefix(end + 4 - before);
        const std::string head = head_.substr(0, end + 4);
        head_.clear();
        if (const auto says = headCame(head, out); says != GateSays::More)
          return says;
        continue;
      }
      out.append(bytes);
      return GateSays::More;
    }
    return GateSays::More;
  }

private:
  GateSays headCame(std::string_view head, std::string &out) {
    const auto space = head.find(' ');
    const unsigned status = space == std::string_view::npos ? 0 : statusOf(head.substr(space + 1));
    // An interim answer goes as it came: the real one follows.
    if (status >= 100 && status < 200 && status != 101) {
      out.append(head);
      return GateSays::More;
    }
    bool chunked = false;
    std::optional<std::uint64_t> length;
    bool lengths = true;
    std::size_t at = head.find("\r\n") + 2;
    out.append(head.substr(0, at));
    for (std::size_t next; (next = head.find("\r\n", at)) != at; at = next + 2) {
      const std::string_view line = head.substr(at, next - at);
      const auto colon = line.find(':');
      const std::string_view name = trimmed(line.substr(0, colon));
      const std::string_view value =
          colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(colon + 1));
      if (hopByHop(name))
        continue;
      if (iequals(name, "transfer-encoding")) {
        const auto comma = value.rfind(',');
        chunked = iequals(
            trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
      } else if (iequals(name, "content-length")) {
        const auto n = lengthOf(value);
        lengths = lengths && n && (!length || *length == *n);
        length = n;
      }
      out.append(line).append("\r\n");
    }
    out.append("Connection: close\r\n\r\n");
    if (toHead_ || status == 204 || status == 304)
      return GateSays::Done;
    if (chunked)
      body_ = BodyEnd::ofChunks(answerChunks);
    else if (length && lengths)
      body_ = BodyEnd::ofLength(*length);
    else
      toEnd_ = true; // its end is the server's close
    return body_ && (*body_)({}, out) == GateSays::Done ? GateSays::Done : GateSays::More;
  }
  static unsigned statusOf(std::string_view code) {
    unsigned n = 0;
    (void)std::from_chars(code.data(), code.data() + std::min<std::size_t>(3, code.size()), n);
    return n;
  }

  bool toHead_;
  std::string head_;
  std::optional<BodyEnd> body_;
  bool toEnd_ = false;
};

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

// The person's own proxy, as its URL names it.
struct Upstream {
  std::string host;
  unsigned port = 0;
  // "Proxy-Authorization: Basic ...\r\n", when the URL has a user's part.
  std::string authorization;
  // Its URL without the user's part, for sentences.
  std::string shown;
};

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
  if (!iequals(scheme, "http"))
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

// What a run's proxy serves by, the same for all its connections.
struct Settings {
  AddressPolicy policy;
  std::optional<std::expected<Upstream, std::string>> upstream;
  Resolver resolve;
  std::string noProxy;
  RunReach reach;
};

// A connection waiting to be made: to a forwarded port, or for a request whose head came.
struct Dial {
  unsigned forwardedPort = 0;
  Target target;
  std::string head;
  std::string rest;
};

// A connection made: to the server (or the person's proxy), what it is to get first, what the
// agent is to get first, and how much more of what the agent sends goes on.
struct Dialed {
  Fd server;
  std::string toServer, toClient;
  // On what the agent sends, and on what the server answers.
  Gate forth, back;
};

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

// The lines of a request's head, without their line breaks; nothing for a head that the next
// server could read otherwise than this proxy does (a line ended by a bare CR or LF, a line
// folded onto the one before, a space before a name's colon): there it could frame the body
// otherwise, and what follows would be a request of its own, to any host the person's proxy
// reaches.
std::optional<std::vector<std::string_view>> headLines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < head.size();) {
    const auto end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at)
      break;
    const std::string_view line = head.substr(at, end - at);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return std::nullopt;
    if (!lines.empty()) {
      const auto colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' ||
          line.front() == '\t' || line[colon - 1] == ' ' || line[colon - 1] == '\t')
        return std::nullopt;
    }
    lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

// The head that goes on for a plain request, with where its body ends; nothing when its body's
// framing cannot be told. Its target is `target` where given; its Host stays the agent's (added
// from the URL where it had none); the connection ends after it; the agent's credentials for
// this proxy are dropped and those for the person's (`authorization`) added.
std::optional<std::pair<std::string, BodyEnd>> plainHead(std::string_view head,
                                                         const std::string &target,
                                                         const std::string &host,
                                                         const std::string &authorization) {
  const auto read = headLines(head);
  if (!read)
    return std::nullopt;
  const std::vector<std::string_view> &lines = *read;
  if (lines.empty())
    return std::nullopt;
  const std::string_view request = lines.front();
  const auto first = request.find(' ');
  const auto last = request.rfind(' ');
  if (first == last)
    return std::nullopt;
  std::string out =
      std::string(request.substr(0, first + 1)) +
      (target.empty() ? std::string(request.substr(first + 1, last - first - 1)) : target) +
      std::string(request.substr(last)) + "\r\n";

  // Hop-by-hop headers stay here: those named, those that Connection names.
  std::vector<std::string_view> hop{"connection", "proxy-connection", "keep-alive",
                                    "proxy-authorization"};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon != std::string_view::npos &&
        iequals(trimmed(lines[i].substr(0, colon)), "connection"))
      for (std::string_view value = lines[i].substr(colon + 1); !value.empty();) {
        const auto comma = std::min(value.find(','), value.size());
        if (const auto token = trimmed(value.substr(0, comma)); !token.empty())
          hop.push_back(token);
        value.remove_prefix(std::min(comma + 1, value.size()));
      }
  }
  std::vector<std::string_view> kept;
  bool hasHost = false, chunked = false, coded = false;
  std::optional<std::uint64_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos)
      return std::nullopt;
    const std::string_view name = trimmed(lines[i].substr(0, colon));
    const std::string_view value = trimmed(lines[i].substr(colon + 1));
    if (std::ranges::any_of(hop, [&](std::string_view h) { return iequals(h, name); }))
      continue;
    if (iequals(name, "host")) {
      // Two would leave the next hop to choose.
      if (hasHost)
        return std::nullopt;
      hasHost = true;
    } else if (iequals(name, "transfer-encoding")) {
      coded = true;
      const auto comma = value.rfind(',');
      chunked = iequals(trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1)),
                        "chunked");
    } else if (iequals(name, "content-length")) {
      const auto n = lengthOf(value);
      if (!n || (length && *length != *n))
        return std::nullopt;
      // The same length again goes on once.
      if (length)
        continue;
      length = n;
    }
    kept.push_back(lines[i]);
  }
  if (coded && !chunked)
    return std::nullopt;
  // Chunks frame the body; a length beside them is dropped, so that the server frames it alike.
  for (const auto line : kept)
    if (!chunked || !iequals(trimmed(line.substr(0, line.find(':'))), "content-length"))
      out.append(line).append("\r\n");
  if (!hasHost)
    out += "Host: " + host + "\r\n";
  out += authorization + "Connection: close\r\n\r\n";
  return std::pair{std::move(out), chunked ? BodyEnd::ofChunks(requestChunks)
                                           : BodyEnd::ofLength(length.value_or(0))};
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

std::string spanText(std::chrono::milliseconds span) {
  const auto ms = span.count();
  if (ms % 1000 != 0)
    return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";

constexpr std::string_view noWeb = "This run may not use the web: its grant has no Web.";

// Where the run's connection to its target goes, when its reach holds it: a host that it may
// not reach is not even looked up, since a lookup carries what the name holds. Without the web
// a run reaches beside its agent's hosts only this machine's forwarded ports, which it names as
// addresses or as localhost.
std::expected<Destination, ConnectRefusal> reachable(const Settings &settings,
                                                     const Target &target) {
  const bool held = settings.reach.reaches(target.host, target.port);
  if (!held && !numericHost(target.host) && !iequals(target.host, "localhost"))
    return std::unexpected(ConnectRefusal{"403 Forbidden", std::string(noWeb)});
  auto where = destination(target.host, target.port, settings.policy, settings.resolve);
  if (where && where->outside && !held)
    return std::unexpected(ConnectRefusal{"403 Forbidden", std::string(noWeb)});
  return where;
}

// A connection to the person's proxy, with the tunnel to `handed` opened through it for a
// CONNECT.
std::expected<Dialed, ConnectRefusal> throughUpstream(const Settings &settings, const Upstream &up,
                                                      bool tunnel, const std::string &handed) {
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

// Makes a connection for the agent, on a thread of its own: resolves, checks, connects, and
// opens the tunnel through the person's proxy. A refusal whose status is empty is told by a
// close.
std::expected<Dialed, ConnectRefusal> dial(const Settings &settings, Dial dial) {
  if (dial.forwardedPort != 0) {
    Fd server = connectTo(loopbackAddress(dial.forwardedPort));
    if (!server)
      return std::unexpected(ConnectRefusal{});
    return Dialed{std::move(server), std::move(dial.rest), {}, {}, {}};
  }
  const Target &target = dial.target;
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
    auto plain = plainHead(
        dial.head, chained ? "http://" + handedAuthority + target.path : std::string(),
        target.authority, chained && *settings.upstream ? (*settings.upstream)->authorization : "");
    if (!plain)
      return std::unexpected(ConnectRefusal{
          "400 Bad Request", "The request's head does not tell where its body ends."});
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

// Where the dials' threads leave what they made, for the proxy's thread: it may have ended by
// then, and what is left here goes with the last holder.
struct Mailbox {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::expected<Dialed, ConnectRefusal>>> done;
  Fd wake;
};

// The bound of the runs' proxies that name none of their own.
const std::shared_ptr<ProxyConnections> &processConnections() {
  static const auto bound = std::make_shared<ProxyConnections>();
  return bound;
}

} // namespace

std::size_t ProxyConnections::room() const {
  return room_ ? *room_ : std::max<std::size_t>(16, descriptorLimit() / 8);
}

std::shared_ptr<void> ProxyConnections::lease(const std::shared_ptr<ProxyConnections> &bound) {
  if (bound->held_.fetch_add(1, std::memory_order_relaxed) >= bound->room()) {
    bound->held_.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  // Where the lease cannot be made, the share goes back at once (the holder is let go of).
  return std::shared_ptr<void>(
      bound.get(), [bound](void *) { bound->held_.fetch_sub(1, std::memory_order_relaxed); });
}

class RunProxy {
public:
  RunProxy(std::string folder, RunProxyPlan plan)
      : folder_(std::move(folder)), limits_(plan.limits), forwarded_(plan.forwarded),
        shared_(plan.shared ? std::move(plan.shared) : processConnections()) {
    auto settings = std::make_shared<Settings>();
    settings->policy = AddressPolicy{std::move(plan.forwarded), std::move(plan.gatewayPorts)};
    if (plan.upstream)
      settings->upstream = upstreamOf(*plan.upstream);
    settings->resolve = std::move(plan.resolve);
    settings->noProxy = std::move(plan.noProxy);
    settings->reach = std::move(plan.reach);
    settings_ = std::move(settings);
  }
  ~RunProxy() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
    try {
      // Its sockets by name, then the folder: no descriptor is needed, so the folder goes also
      // when descriptors have run out. What the run put there (the folder is bound into it)
      // leaves it not empty, and it goes whole.
      (void)::unlink((folder_ + "/proxy").c_str());
      for (const unsigned port : forwarded_)
        (void)::unlink((folder_ + "/port-" + std::to_string(port)).c_str());
      if (::rmdir(folder_.c_str()) != 0 && errno != ENOENT) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
      }
    } catch (const std::bad_alloc &) {
      // Out of memory as it ends: the folder stays, until the process ends and takes the
      // folder of all runs.
    }
  }
  RunProxy(const RunProxy &) = delete;
  RunProxy &operator=(const RunProxy &) = delete;

  [[nodiscard]] std::expected<void, IoFailure> start();

private:
  struct Listener {
    Fd fd;
    unsigned port; // 0: the proxy
  };
  // Each connection holds its lease of the bound that all runs share while it lasts: from its
  // head through its dial to its relay.
  struct Head {
    Fd client;
    std::string bytes;
    Clock::time_point deadline;
    std::shared_ptr<void> lease;
  };
  struct Waiting {
    Fd client;
    Dial dial;
    std::shared_ptr<void> lease;
  };
  struct Dialing {
    Fd client;
    std::shared_ptr<void> lease;
  };

  void loop() noexcept;
  void accept(const Listener &listener, Clock::time_point now);
  // Reads what came; true once the connection is dealt with (dialled, refused or gone).
  bool readHead(Head &head);
  void startDials();
  void collectDials();
  std::size_t connections() const {
    return heads_.size() + waiting_.size() + dialing_.size() + relays_.size();
  }

  std::string folder_;
  RunProxyLimits limits_;
  std::vector<unsigned> forwarded_;
  std::shared_ptr<ProxyConnections> shared_;
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  Fd stop_;
  std::vector<Listener> listeners_;
  std::vector<Head> heads_;
  std::deque<Waiting> waiting_;
  std::map<std::uint64_t, Dialing> dialing_;
  std::uint64_t nextDial_ = 0;
  Relays relays_;
  Clock::time_point pausedUntil_{};
  std::thread thread_;
};

std::expected<void, IoFailure> RunProxy::start() {
  // Only this user reaches the sockets: the folder is theirs alone, and so is each socket.
  struct stat folder {};
  if (::lstat(folder_.c_str(), &folder) != 0)
    return std::unexpected(ioFailureFromErrno(errno, "create run proxy", folder_));
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() || (folder.st_mode & 077) != 0)
    return std::unexpected(ioFailureFromErrno(EPERM, "create run proxy", folder_));
  stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  mailbox_->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_ || !mailbox_->wake)
    return std::unexpected(ioFailureFromErrno(errno, "create run proxy"));
  const auto listen = [&](const std::string &name,
                          unsigned port) -> std::expected<void, IoFailure> {
    const std::string path = folder_ + "/" + name;
    Fd fd = listenUnix(path);
    if (!fd || ::chmod(path.c_str(), 0600) != 0)
      return std::unexpected(ioFailureFromErrno(errno, "create run proxy", path));
    listeners_.push_back(Listener{std::move(fd), port});
    return {};
  };
  if (auto made = listen("proxy", 0); !made)
    return made;
  for (const unsigned port : forwarded_)
    if (auto made = listen("port-" + std::to_string(port), port); !made)
      return made;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error &e) {
    IoFailure failure = ioFailureFromErrno(e.code().value(), "start run proxy");
    // A thread's start says EAGAIN for a stack that found no room as for a limit of
    // processes: the detail names which it was.
    if (const auto exhausted = exhaustedBy(e.code().value()))
      failure.ioDetail = std::string(exhaustedText(*exhausted));
    return std::unexpected(std::move(failure));
  }
  return {};
}

void RunProxy::loop() noexcept {
  try {
    std::vector<pollfd> fds;
    for (;;) {
      auto now = Clock::now();
      const bool paused = now < pausedUntil_;
      auto wakeAt = paused ? pausedUntil_ : Clock::time_point::max();
      for (const auto &head : heads_)
        wakeAt = std::min(wakeAt, head.deadline);
      int timeout = -1;
      if (wakeAt != Clock::time_point::max())
        timeout = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count(), 0, 60'000));

      fds.clear();
      fds.push_back(pollfd{stop_.get(), POLLIN, 0});
      fds.push_back(pollfd{mailbox_->wake.get(), POLLIN, 0});
      // Out of descriptors, the listeners wait: they would only say so again at once.
      for (const auto &listener : listeners_)
        fds.push_back(pollfd{listener.fd.get(), static_cast<short>(paused ? 0 : POLLIN), 0});
      for (const auto &head : heads_)
        fds.push_back(pollfd{head.client.get(), POLLIN, 0});
      relays_.waits(fds);
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        return;
      if (fds[0].revents != 0)
        return;
      now = Clock::now();
      relays_.step(fds);
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(mailbox_->wake.get(), &count, sizeof count);
        collectDials();
      }
      // Heads first: those accepted below are read at once, before they are polled.
      std::vector<Head> heads;
      const std::size_t firstHead = 2 + listeners_.size();
      for (std::size_t i = 0; i < heads_.size(); ++i) {
        Head &head = heads_[i];
        if (fds[firstHead + i].revents != 0 && readHead(head))
          continue;
        if (now >= head.deadline) {
          answer(head.client, "408 Request Timeout",
                 "The request's head did not come whole within " + spanText(limits_.headDeadline) +
                     ".");
          continue;
        }
        heads.push_back(std::move(head));
      }
      heads_ = std::move(heads);
      for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (fds[2 + i].revents & POLLIN)
          accept(listeners_[i], now);
      startDials();
    }
  } catch (...) {
    // Out of memory: the run's connections end; the run goes on without them.
  }
}

void RunProxy::accept(const Listener &listener, Clock::time_point now) {
  // A round takes at most a backlog's worth, so that a run that keeps connecting starves
  // neither its own connections nor its stop.
  for (int round = 0; round < 64; ++round) {
    Fd in = acceptOne(listener.fd);
    if (!in) {
      // No descriptor, no room: accepting again at once would fail the same way.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        pausedUntil_ = now + limits_.backOff;
      return;
    }
    std::string refusal;
    std::shared_ptr<void> lease;
    if (connections() >= limits_.connections)
      refusal = "This run has " + std::to_string(limits_.connections) +
                " connections open through its proxy, as many as a run may; one must end "
                "before another is made.";
    else if (lease = ProxyConnections::lease(shared_); !lease)
      refusal = "The runs have as many connections open through their proxies as the gateway "
                "allows; one must end before another is made.";
    if (!refusal.empty()) {
      // A forwarded port may speak anything: it is told by a close.
      if (listener.port == 0)
        answer(in, "503 Service Unavailable", refusal);
      continue;
    }
    if (listener.port != 0) {
      waiting_.push_back(Waiting{std::move(in), Dial{listener.port, {}, {}, {}}, std::move(lease)});
      continue;
    }
    Head head{std::move(in), {}, now + limits_.headDeadline, std::move(lease)};
    if (!readHead(head))
      heads_.push_back(std::move(head));
  }
}

bool RunProxy::readHead(Head &head) {
  char buffer[4096];
  const ssize_t n = ::read(head.client.get(), buffer, sizeof buffer);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
    return true;
  if (n > 0)
    head.bytes.append(buffer, static_cast<std::size_t>(n));
  const auto end = head.bytes.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (head.bytes.size() > headRoom) {
      answer(head.client, "431 Request Header Fields Too Large", "The request's head is too long.");
      return true;
    }
    return false;
  }
  if (end > headRoom) {
    answer(head.client, "431 Request Header Fields Too Large", "The request's head is too long.");
    return true;
  }
  auto target = targetOf(head.bytes);
  if (!target) {
    answer(head.client, "400 Bad Request",
           "This proxy takes CONNECT and absolute-form http requests only.");
    return true;
  }
  std::string rest = head.bytes.substr(end + 4);
  head.bytes.resize(end + 4);
  waiting_.push_back(Waiting{std::move(head.client),
                             Dial{0, std::move(*target), std::move(head.bytes), std::move(rest)},
                             std::move(head.lease)});
  return true;
}

void RunProxy::startDials() {
  while (!waiting_.empty() && dialing_.size() < limits_.dials) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    const std::uint64_t id = nextDial_++;
    try {
      std::thread([mailbox = mailbox_, settings = settings_, id,
                   job = std::move(next.dial)]() mutable noexcept {
        try {
          auto made = dial(*settings, std::move(job));
          const std::lock_guard hold(mailbox->mutex);
          mailbox->done.emplace_back(id, std::move(made));
        } catch (...) {
          try {
            const std::lock_guard hold(mailbox->mutex);
            mailbox->done.emplace_back(
                id, std::unexpected(ConnectRefusal{
                        "502 Bad Gateway", "The connection could not be made (out of memory)."}));
          } catch (...) {
          }
        }
        const std::uint64_t one = 1;
        (void)!::write(mailbox->wake.get(), &one, sizeof one);
      }).detach();
    } catch (const std::system_error &e) {
      const auto exhausted = exhaustedBy(e.code().value());
      answer(next.client, "503 Service Unavailable",
             "The connection could not be made (" +
                 std::string(exhausted ? exhaustedText(*exhausted) : e.what()) + ").");
      continue;
    }
    dialing_.emplace(id, Dialing{std::move(next.client), std::move(next.lease)});
  }
}

void RunProxy::collectDials() {
  std::vector<std::pair<std::uint64_t, std::expected<Dialed, ConnectRefusal>>> done;
  {
    const std::lock_guard hold(mailbox_->mutex);
    done.swap(mailbox_->done);
  }
  for (auto &[id, made] : done) {
    const auto at = dialing_.find(id);
    if (at == dialing_.end())
      continue;
    Dialing dialed = std::move(at->second);
    dialing_.erase(at);
    if (!made) {
      if (!made.error().status.empty())
        answer(dialed.client, made.error().status, made.error().sentence);
      continue;
    }
    relays_.add(std::move(dialed.client), std::move(made->server), std::move(made->toServer),
                std::move(made->toClient), std::move(made->forth), std::move(made->back),
                std::move(dialed.lease));
  }
}

std::expected<std::shared_ptr<RunProxy>, IoFailure> startRunProxy(const std::string &folder,
                                                                  RunProxyPlan plan) {
  auto proxy = std::make_shared<RunProxy>(folder, std::move(plan));
  if (auto started = proxy->start(); !started)
    return std::unexpected(started.error());
  return proxy;
}

} // namespace llm
