#include "Program/ProxyHead.hpp"

#include "Support/Ascii.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace llm {
namespace {

constexpr std::string_view unframed = "The request's head does not tell where its body ends.";
constexpr std::string_view coded =
    "The request's body is coded otherwise than in chunks alone, which this proxy does not pass "
    "on.";

ConnectRefusal badRequest(std::string_view sentence) {
  return ConnectRefusal{"400 Bad Request", std::string(sentence)};
}

bool named(std::string_view line, std::string_view name) {
  return ascii::equalIgnoringCase(line.substr(0, line.find(':')), name);
}

std::string_view valueOf(std::string_view line) { return trimmed(line.substr(line.find(':') + 1)); }

// The lines of a request's head, without their line breaks; nothing for a head that the next
// server could read otherwise than this proxy does (a line ended by a bare CR or LF, a line
// folded onto the one before, a name that is no token, a space before its colon among them):
// there it could frame the body otherwise, and what follows would be a request of its own, to
// any host the person's proxy reaches.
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
      if (colon == 0 || colon == std::string_view::npos ||
          !std::ranges::all_of(line.substr(0, colon), ascii::isTokenChar))
        return std::nullopt;
    }
    lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

// The fields that stay here: those of this hop by name, and those that Connection names;
// nothing when it names one that frames the body, which the next hop would then not see.
std::optional<std::vector<std::string_view>> hopFields(std::span<const std::string_view> fields) {
  std::vector<std::string_view> hop{"connection", "proxy-connection", "keep-alive",
                                    "proxy-authorization"};
  for (const auto line : fields) {
    if (!named(line, "connection"))
      continue;
    for (std::string_view value = valueOf(line); !value.empty();) {
      const auto comma = std::min(value.find(','), value.size());
      if (const auto token = trimmed(value.substr(0, comma)); !token.empty()) {
        if (ascii::equalIgnoringCase(token, "content-length") ||
            ascii::equalIgnoringCase(token, "transfer-encoding"))
          return std::nullopt;
        hop.push_back(token);
      }
      value.remove_prefix(std::min(comma + 1, value.size()));
    }
  }
  return hop;
}

// How the body is framed: by chunks, or by its length (none: no body).
struct Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;
};

// The framing as HTTP/1.1 tells it: one Transfer-Encoding of chunks alone, or one length (given
// once or more), and one Host at most, else the next hop would choose between them.
std::expected<Framing, std::string_view> framingOf(std::span<const std::string_view> fields) {
  Framing framing;
  std::size_t hosts = 0, codings = 0;
  std::string_view coding;
  for (const auto line : fields) {
    if (named(line, "host")) {
      ++hosts;
    } else if (named(line, "transfer-encoding")) {
      ++codings;
      coding = valueOf(line);
    } else if (named(line, "content-length")) {
      const auto n = lengthOf(valueOf(line));
      if (!n || (framing.length && *framing.length != *n))
        return std::unexpected(unframed);
      framing.length = n;
    }
  }
  if (hosts > 1)
    return std::unexpected(unframed);
  if (codings == 0)
    return framing;
  // A body whose last coding is not chunks ends at the close, which a request cannot use.
  const auto comma = coding.rfind(',');
  if (!ascii::equalIgnoringCase(
          trimmed(comma == std::string_view::npos ? coding : coding.substr(comma + 1)), "chunked"))
    return std::unexpected(unframed);
  if (codings > 1 || !ascii::equalIgnoringCase(coding, "chunked"))
    return std::unexpected(coded);
  framing.chunked = true;
  return framing;
}

} // namespace

std::optional<ProxyTarget> targetOf(std::string_view head) {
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
  const std::string_view kept = path.substr(0, path.find('#'));
  std::string rest(kept.starts_with('/') ? "" : "/");
  rest += kept;
  return ProxyTarget{std::string(parts->first), *port, tunnel, std::move(rest),
                     std::string(authority)};
}

std::expected<RewrittenHead, ConnectRefusal> rewriteHead(std::string_view head,
                                                         const HeadRoute &route) {
  const auto read = headLines(head);
  if (!read || read->empty())
    return std::unexpected(badRequest(unframed));
  const std::string_view request = read->front();
  const auto fields = std::span(*read).subspan(1);
  const auto first = request.find(' ');
  const auto last = request.rfind(' ');
  if (first == last)
    return std::unexpected(badRequest(unframed));
  const auto hop = hopFields(fields);
  if (!hop)
    return std::unexpected(badRequest(unframed));
  const auto framing = framingOf(fields);
  if (!framing)
    return std::unexpected(badRequest(framing.error()));

  // A proxy names the target's authority as the Host, whatever the agent's said.
  std::string out = std::string(request.substr(0, first + 1)) +
                    (route.target.empty() ? std::string(request.substr(first + 1, last - first - 1))
                                          : route.target) +
                    std::string(request.substr(last)) + "\r\nHost: " + route.host + "\r\n";
  bool lengthSent = false;
  for (const auto line : fields) {
    if (named(line, "host") ||
        std::ranges::any_of(*hop, [&](std::string_view h) { return named(line, h); }))
      continue;
    // Chunks frame the body; a length beside them is dropped, so that the server frames it
    // alike. The same length again goes on once.
    if (named(line, "content-length")) {
      if (framing->chunked || lengthSent)
        continue;
      lengthSent = true;
    }
    out.append(line).append("\r\n");
  }
  out += route.authorization + "Connection: close\r\n\r\n";
  return RewrittenHead{std::move(out), framing->chunked
                                           ? BodyEnd::ofChunks(requestChunks)
                                           : BodyEnd::ofLength(framing->length.value_or(0))};
}

} // namespace llm
