#pragma once

// How a control call travels: in the same process to the control application when no gateway
// runs, over the gateway's Unix-domain control socket when one does, and the serving of that
// socket. Both client paths give the same (status, body) pair, so commands read one answer.
//
// The socket is for the gateway's own user only: its folders are owner-only, the socket file
// 0600, and the server serves only the peers that the policy it is given lets in, told before it
// reads a byte. A file left at the socket's path is removed only when it is a socket, and the
// caller holds the history's lock when it serves, so no other gateway is listening there.

#include "Gateway/HttpServer.hpp"
#include "Llm/Http.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace gateway {

// The control application, called once for each request and answering it; it may block.
using ControlApplication = std::function<http::Response(http::Request &)>;

// The result of one control call on either path.
struct ControlReply {
  std::int64_t status = 0;
  std::string body;
  bool operator==(const ControlReply &) const = default;
};

// The request the control application would get from the socket: the method, the target's
// decoded path and query, the body; nothing else set.
http::Request inProcessRequest(std::string_view method, std::string_view target, std::string body);

// Calls the application on this thread with that request. Whatever it throws (the runner's
// CannotRecord among it) passes through to the caller unchanged.
ControlReply localControlRequest(const ControlApplication &application, std::string_view method,
                                 std::string_view target, std::string body);

// ---- The client over the socket --------------------------------------------------------

// Bounds connecting and the reply's status line and headers together.
inline constexpr std::chrono::microseconds controlTimeout{330'000'000};

// After the head, a body may take as long as it takes while its bytes keep coming; a peer that
// goes quiet for longer than the backends' client would wait for a whole exchange is given up.
inline constexpr std::chrono::microseconds controlQuiet = std::chrono::seconds(llm::defaultSeconds);

// "No gateway is running at <path>."
std::string noGatewayText(std::string_view socketPath);

inline constexpr std::string_view answerOutOfMemoryText =
    "This command ran out of memory while reading the gateway's answer.";

// One HTTP/1.1 exchange over the socket: Host "localhost", a Content-Length unless a GET has
// no body, the body whole, given room only as its bytes come, whatever length the reply states.
// Every failure of the exchange gives noGatewayText, running out of memory answerOutOfMemoryText;
// any status is a reply.
[[nodiscard]] std::expected<ControlReply, std::string>
controlRequest(const std::string &socketPath, std::string_view method, std::string_view target,
               std::string_view body, std::chrono::microseconds timeout = controlTimeout,
               std::chrono::microseconds quiet = controlQuiet);

// ---- Serving the socket ------------------------------------------------------------------

struct ServeControlFailure {
  enum class Kind {
    PathTooLong, // nothing was touched; the text is for the person
    Failed,      // a failure of the file system or the socket, or "the control channel stopped"
    Interrupted, // the caller asked serving to stop
  };
  Kind kind = Kind::Failed;
  std::string text;
  bool operator==(const ServeControlFailure &) const = default;
};

// Removes the socket file at the path; nothing there is no failure, and anything that is not
// a socket is left alone and refused.
[[nodiscard]] std::expected<void, std::string> removeSocketIfPresent(const std::string &path);

// Serves the application on the socket at `path` beside the companion, until the first of
// the two ends or `interrupt` is asked to stop; the other is then stopped and waited for, the
// socket closed and its file removed. The companion's stop token is asked to stop when
// serving ends first. `peers` tells whom the socket serves; there must be one. `options` are
// the server core's (its peer policy is `peers` here).
[[nodiscard]] std::expected<void, ServeControlFailure>
serveControlWith(const std::string &path, ControlApplication application, http::PeerPolicy peers,
                 std::function<void(std::stop_token)> companion, std::stop_token interrupt = {},
                 http::ServerOptions options = {});

template <class T>
[[nodiscard]] std::expected<T, ServeControlFailure>
serveControl(const std::string &path, ControlApplication application, http::PeerPolicy peers,
             std::function<T(std::stop_token)> companion, std::stop_token interrupt = {},
             http::ServerOptions options = {}) {
  std::optional<T> value;
  auto served = serveControlWith(
      path, std::move(application), std::move(peers),
      [&](std::stop_token stop) { value.emplace(companion(std::move(stop))); }, interrupt,
      std::move(options));
  if (!served)
    return std::unexpected(std::move(served.error()));
  return std::move(*value);
}

} // namespace gateway
