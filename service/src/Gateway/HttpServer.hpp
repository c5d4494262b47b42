#pragma once

// The one HTTP/1.1 server core behind every listener of the gateway: the public API on
// 127.0.0.1, the control API on the Unix-domain socket, the question page and the settings
// page. Connections are coroutines on a few event loops, each run by a thread of its own, a
// connection staying on one; nothing on those threads blocks. Headers, a chunk's size line, the
// extensions of all a body's chunks together and the trailer section are read under the header
// cap, bodies under a limit, and every connection has read and idle time-outs, but no time-out
// runs while the application works on a request. Connection and Expect lines are one list each.
// Requests are framed as RFC 9112 has it: a body has a length or is chunked last of its codings,
// or the request is refused and its connection closed; an HTTP/1.0 client's Expect is ignored,
// and its connection is kept only when it asks and sent no Transfer-Encoding.
//
// The records that an application is given and gives back, and the options, are
// HttpServer/Records.hpp's.

#include "Gateway/HttpServer/Records.hpp"
#include "Posix/Fd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace gateway::http {

struct ServerCore;

class HttpServer {
public:
  // Listens on the address (a numeric IPv4 or IPv6 host) and port; 0 takes any free port.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string>
  onTcp(const std::string &host, std::uint16_t port, Application application,
        ServerOptions options = {});
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string>
  onTcp(const std::string &host, std::uint16_t port, Awaited application,
        ServerOptions options = {});
  // Serves on a local stream socket that the caller bound and made listen; the server owns it
  // from now on and closes it when it ends.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string>
  onLocal(llm::Fd listening, Application application, ServerOptions options = {});

  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // The bound TCP port (0 for a local socket).
  std::uint16_t port() const;
  // Serves on the option's threads and the caller's until `stop`; then serves what is in
  // flight until it is answered (for a while at most), and returns. `started` runs once every
  // loop's thread has started and taken its allocator's room, before the first connection is
  // taken; when one cannot, the server ends unannounced and this throws (std::system_error for
  // a thread, std::bad_alloc for memory).
  void run(const std::function<void()> &started = {});
  // Ends serving: no new connection, the options' `onStop` told, open connections closed once
  // their requests are answered. Any thread, any number of times, also before `run`.
  void stop();
  // Takes no new connection, waits (within the grace) until every request read so far has
  // had its answer written, then stops as above. Blocks the calling thread meanwhile.
  void stopWhenAnswered(std::chrono::milliseconds grace);
  // Runs the function on one of the server's threads.
  void post(std::function<void()> function);
  // The event loop the connections run on, for an application that awaits its work there
  // (timers, coroutines). Nothing may block on it.
  boost::asio::io_context &loop();

private:
  explicit HttpServer(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  // The server of the core, listening on the address and port.
  static std::expected<std::unique_ptr<HttpServer>, std::string>
  listening(const std::string &host, std::uint16_t port, std::shared_ptr<ServerCore> core);
  std::shared_ptr<ServerCore> core_;
};

} // namespace gateway::http
