#include "Program/ProxyHead.hpp"

#include "Program/AddressPolicy.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace llm {
namespace {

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
  std::string rest(path.substr(0, path.find('#')));
  if (rest.empty() || rest.front() != '/')
    rest.insert(0, "/");
  return ProxyTarget{std::string(parts->first), *port, tunnel, std::move(rest),
                     std::string(authority)};
}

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

} // namespace llm
