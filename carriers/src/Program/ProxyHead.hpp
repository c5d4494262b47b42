#pragma once

// A request's head as a run's proxy reads it: its target, and the head that goes on for a plain
// request, read as strictly as the next hop could read it.

#include "Program/AddressPolicy.hpp"
#include "Program/BodyEnd.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace llm {

// The target of a request's head: "CONNECT host:port" or an absolute-form http URL, whose path
// and query (`path`) follow its authority.
struct ProxyTarget {
  std::string host;
  unsigned port = 0;
  bool tunnel = false;
  std::string path;
  // As the agent wrote it: the Host that a plain request goes on with.
  std::string authority;
};

// The target of a head; nothing when it is neither.
std::optional<ProxyTarget> targetOf(std::string_view head);

// Where a plain request's head goes on to.
struct HeadRoute {
  // Its target as the next hop is to read it; empty: the agent's own.
  std::string target;
  // The authority of the agent's target, which the Host that goes on names.
  std::string host;
  // The person's proxy's credentials ("Proxy-Authorization: ...\r\n"), where it goes there.
  std::string authorization;
};

// The head that goes on for a plain request, and where its body ends.
struct RewrittenHead {
  std::string head;
  BodyEnd end;
};

// The head that goes on for a plain request: its target as `route` gives it, a Host naming the
// target's authority in place of the agent's, hop-by-hop fields (those named, those that
// Connection names, the agent's credentials for this proxy) dropped, the person's proxy's
// credentials added, and "Connection: close". Refused (400) is a head that the next hop could
// read otherwise than this proxy does, and one whose body's end cannot be told as HTTP/1.1
// tells it: framed by a length or by chunks alone.
[[nodiscard]] std::expected<RewrittenHead, ConnectRefusal> rewriteHead(std::string_view head,
                                                                       const HeadRoute &route);

} // namespace llm
