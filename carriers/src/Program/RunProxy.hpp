#pragma once

#include "Posix/Fd.hpp"
#include "Posix/Relay.hpp"
#include "Support/IoFailure.hpp"

#include <expected>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace llm {

// The gateway's end of one run's sockets: the proxy, and a plain relay for each forwarded port.
// One thread of its own waits on them all and ends with the run.
class RunProxy {
public:
  RunProxy(std::string folder, std::vector<unsigned> forwarded)
      : folder_(std::move(folder)), forwarded_(std::move(forwarded)) {}
  ~RunProxy();
  RunProxy(const RunProxy &) = delete;
  RunProxy &operator=(const RunProxy &) = delete;

  [[nodiscard]] std::expected<void, IoFailure> start();

private:
  struct Listener {
    Fd fd;
    unsigned port; // 0: the proxy
  };
  struct Head {
    Fd client;
    std::string bytes;
  };

  void loop() noexcept;

  // Reads what came; true once the connection is dealt with (relayed, refused or gone).
  bool readHead(Head &head);

  std::string folder_;
  std::vector<unsigned> forwarded_;
  Fd stop_;
  std::vector<Listener> listeners_;
  std::vector<Head> heads_;
  Relays relays_;
  std::thread thread_;
};

} // namespace llm
