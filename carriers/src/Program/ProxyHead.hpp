#pragma once

// A request's head as a run's proxy reads it: its target, and the head that goes on for a plain
// request, read as strictly as the next hop could read it.

#include "Program/BodyEnd.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace llm {

// The target of a request's head: "CONNECT host:port" or an absolute-form http URL, whose path
// and query (`path`) follow its authority.
struct ProxyTarget {
  std::string host;
  unsigned port = 0;
  bool tunnel = false;
  std::string path;
  // As the agent wrote it, for a Host header that it left out.
  std::string authority;
};

// The target of a head; nothing when it is neither.
std::optional<ProxyTarget> targetOf(std::string_view head);

// The head that goes on for a plain request, with where its body ends; nothing when its body's
// framing cannot be told. Its target is `target` where given; its Host stays the agent's (added
// from the URL where it had none); the connection ends after it; the agent's credentials for
// this proxy are dropped and those for the person's (`authorization`) added.
std::optional<std::pair<std::string, BodyEnd>> plainHead(std::string_view head,
                                                         const std::string &target,
                                                         const std::string &host,
                                                         const std::string &authorization);

} // namespace llm
