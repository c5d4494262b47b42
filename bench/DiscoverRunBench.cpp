// A discovery run of 16 probes, each at a loopback server that answers 200 ms after the
// request: with every probe on a thread of its own the run takes about one probe's time, not
// the sum. The same run with the probes one after another is shown beside it.

#include "Llm/Discover/Observe.hpp"
#include "Llm/LiveCarriers.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace llm;

// Answers every request with an Ollama model list after a delay; one thread per connection.
class SlowServer {
public:
  // Binds port 0, so the system picks a free port, and getsockname reads back which. Listening
  // starts before the constructor returns, so a probe can connect even if the acceptor thread has
  // not run yet.
  SlowServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The acceptor thread holds this object's address, so the server must neither be copied nor
  // moved.
  SlowServer(const SlowServer &) = delete;
  SlowServer &operator=(const SlowServer &) = delete;
  // The acceptor is joined first because it alone adds to connections_; only then can the list be
  // walked without a lock. The listening socket is closed last, when no thread polls it.
  ~SlowServer() {
    stop_ = true;
    acceptor_.join();
    for (auto &t : connections_)
      t.join();
    close(fd_);
  }
  int port() const { return port_; }

private:
  void acceptLoop() {
    while (!stop_) {
      // The wait ends after 20 ms without a connection, so that stop_ is looked at again and the
      // destructor is not held up by an idle server.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0)
        continue;
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0)
        connections_.emplace_back([conn] { serve(conn); });
    }
  }

  // Owns conn and closes it on both ways out. It touches no member, so it needs nothing from the
  // server but its descriptor.
  static void serve(int conn) {
    std::string data;
    char buf[4096];
    // Searches all the bytes so far, since the blank line that ends the head can be split between
    // two reads.
    while (data.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0)
        return (void)close(conn);
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string body = R"({"models":[{"name":"m"}]})";
    const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the acceptor thread reads it.
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

struct Setup {
  // Held by pointer so that the vector can grow and Setup be moved while each server stays at its
  // address.
  std::vector<std::unique_ptr<SlowServer>> servers;
  Discovery discovery;
};

Setup sixteenProbes() {
  std::vector<std::unique_ptr<SlowServer>> servers;
  ProbeMap probes;
  // Makes probes p0 to p15, each with the port of its own server, so no two share one.
  for (int i = 0; i < 16; ++i) {
    servers.push_back(std::make_unique<SlowServer>());
    const std::string name = "p" + std::to_string(i);
    probes.emplace(name, ProbeServer{ServerProbe{Protocol::OllamaChat,
                                                 OnPorts{"127.0.0.1", {servers.back()->port()}, ""},
                                                 false, false, std::nullopt, Check{ListsModels{}},
                                                 Offer{name, std::nullopt}}});
  }
  return Setup{std::move(servers), *soundDiscovery(Checks{}, std::move(probes))};
}

void BM_DiscoverSixteenSlowServersTogether(benchmark::State &state) {
  // Built outside the timed loop; the servers stay up for all iterations and are joined when setup
  // goes.
  const Setup setup = sixteenProbes();
  const LlmCarriers carriers = discoveryCarriers(5);
  for (auto _ : state)
    benchmark::DoNotOptimize(discoverTogether(carriers, ".", setup.discovery));
}
// The run mostly waits on other threads, so processor time would show next to nothing; real time
// shows the delay.
BENCHMARK(BM_DiscoverSixteenSlowServersTogether)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_DiscoverSixteenSlowServersOneByOne(benchmark::State &state) {
  const Setup setup = sixteenProbes();
  const LlmCarriers carriers = discoveryCarriers(5);
  // Calls each task on this thread and waits for its finding before the next, keeping the findings
  // in the order of the tasks.
  const ProbeRunner oneByOne = [](std::vector<ProbeTask> tasks) {
    std::vector<Finding> out;
    for (auto &task : tasks)
      out.push_back(task());
    return out;
  };
  for (auto _ : state)
    benchmark::DoNotOptimize(discover(oneByOne, carriers, ".", setup.discovery));
}
// One run waits at least 16 times 200 ms, or 3.2 s, so two iterations already take over six
// seconds.
BENCHMARK(BM_DiscoverSixteenSlowServersOneByOne)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

} // namespace
