#pragma once

// curl's connections of one multi handle, known by curl's numbers for them, for both clients
// that drive curl (the blocking call and the loop's client). curl takes a kept connection for
// the next hop without looking at what waits on it, and reads bytes that came past the last
// answer as the next answer: before each hop, a kept connection that holds any (or its end) is
// ended, so that curl connects anew. What curl has read past an answer itself is no longer on
// the socket: such a connection is never kept (the exchange's framing check sees to that).

#include <curl/curl.h>

#include <sys/types.h>

#include <vector>

namespace llm {

class CurlConnections {
public:
  // The handle's connections are recorded here: curl calls a connection's close back with what
  // the handle that opened it was given. The socket error of an earlier handle is forgotten.
  void attach(CURL *easy);

  // What curl's open and close callbacks do. A connection is opened close-on-exec, as every
  // descriptor of the program is; one that cannot be recorded (and so not looked at before a
  // hop) is not made. When none is made, errno says why (ENOMEM when it could not be recorded).
  curl_socket_t open(const curl_sockaddr &address) noexcept;
  // Why the last socket that open() could not make since attach() failed (an errno), or 0.
  [[nodiscard]] int socketError() const noexcept { return socketError_; }
  int close(curl_socket_t fd) noexcept;

  // Whether the number still names the socket that curl opened under it: one that curl closed
  // without a word may name another file of the process now, which is not ours to touch.
  [[nodiscard]] bool same(curl_socket_t fd) const noexcept;

  // Ends the connection under curl's number (endCurlConnection, Llm/Req.hpp).
  bool end(curl_socket_t fd) noexcept;

  // Before a hop: forgets the numbers that name other files now, and ends each connection that
  // `idle(fd)` says no transfer is on and that holds bytes or its end.
  template <class Idle> void endUnsound(Idle idle) noexcept {
    forgetChanged();
    for (const Kept &k : kept_)
      if (idle(k.fd) && !quiet(k.fd))
        end(k.fd);
  }

  // Forgets every connection: the multi handle that held them is gone.
  void clear() noexcept { kept_.clear(); }

private:
  struct Kept {
    curl_socket_t fd;
    ino_t socket; // what the number named when curl opened it
  };
  void forget(curl_socket_t fd) noexcept;
  void forgetChanged() noexcept;
  static bool quiet(curl_socket_t fd) noexcept;
  static curl_socket_t onOpen(void *self, curlsocktype, curl_sockaddr *address) noexcept;
  static int onClose(void *self, curl_socket_t fd) noexcept;

  std::vector<Kept> kept_;
  int socketError_ = 0;
};

} // namespace llm
