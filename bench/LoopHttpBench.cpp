// The loop's HTTP client under load: many requests in flight to one server that keeps its
// connections, as a gateway asks one backend. Reports the loop thread's own CPU time per
// request (the server's threads are not counted).

#include "Llm/LoopHttp.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// Answers every request of every connection with the same small body, one thread each.
class KeepAliveServer {
public:
  // Port 0 is bound, so the kernel picks a free port; getsockname reads it back for url(). The
  // socket is listening before the acceptor thread starts and before any client can learn the
  // port.
  KeepAliveServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 256);
    acceptor_ = std::thread([this] { accept(); });
  }
  // The acceptor is joined first because it alone adds to connections_; after that the vector
  // can't change while its threads are joined.
  ~KeepAliveServer() {
    stop_ = true;
    acceptor_.join();
    for (auto &t : connections_)
      t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/x"; }

private:
  // Waits in 20 ms steps, so a thread with an idle connection still notices stop_. False means
  // stopping; a connection the peer has closed counts as readable, and recv then returns 0.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0)
        return true;
    }
    return false;
  }
  void accept() {
    while (readable(fd_)) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0)
        connections_.emplace_back([this, conn] { serve(conn); });
    }
  }
  void serve(int conn) {
    // Content-Length must equal the body's 11 bytes, or the client would misread where the next
    // answer on the kept connection starts.
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
        "{\"ok\":true}";
    std::string data;
    char buf[16384];
    while (readable(conn)) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      data.append(buf, static_cast<std::size_t>(n));
      // A blank line counts as the end of a whole request, so requests must have no body. One recv
      // may bring one and a half requests: the first is answered and the half stays in data for
      // the next recv.
      for (std::size_t end; (end = data.find("\r\n\r\n")) != std::string::npos;) {
        data.erase(0, end + 4);
        if (::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0)
          break;
      }
    }
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

double threadSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void loopRequestsOnKeptConnections(benchmark::State &state) {
  const int inFlight = static_cast<int>(state.range(0));
  constexpr int perIteration = 1000;
  KeepAliveServer server;
  asio::io_context context(1);
  // Without this guard context.run() would return as soon as the loop had nothing to do.
  auto work = asio::make_work_guard(context);
  std::thread loop([&] {
    ::pthread_setname_np(::pthread_self(), "http-loop"); // for a profile of this thread alone
    context.run();
  });
  clockid_t loopClock;
  pthread_getcpuclockid(loop.native_handle(), &loopClock);
  llm::LoopHttpClient client(context.get_executor(), llm::LoopHttpClient::Threads::One);
  const llm::Limits limits{30, std::nullopt, std::nullopt};
  const llm::HttpRequest request{server.url(), {}, std::nullopt};

  std::atomic<int> next = 0, finished = 0, failed = 0;
  std::promise<void> allDone;
  int count = 0;
  std::function<void()> launch = [&] {
    // Hands out exactly count starts. With 64 in flight and a count of 1000, launch is called 64 +
    // 1000 times, and the last 64 calls start nothing.
    if (next++ >= count)
      return;
    client.start(limits, request, {}, [&](std::expected<llm::HttpResponse, llm::LlmError> o) {
      if (!o || o->resStatus != 200)
        ++failed;
      // Must come before the increment of finished: once the last request is counted, run() may
      // return and reset next, and a late launch() would then start an extra request.
      launch();
      if (++finished == count)
        allDone.set_value();
    });
  };
  const auto run = [&](int n) {
    count = n;
    next = 0;
    finished = 0;
    allDone = {};
    auto done = allDone.get_future();
    for (int i = 0; i < inFlight; ++i)
      launch();
    done.wait();
  };

  run(perIteration); // the connections are open before the measure
  double loopCpu = 0;
  for (auto _ : state) {
    const double before = threadSeconds(loopClock);
    run(perIteration);
    loopCpu += threadSeconds(loopClock) - before;
  }
  const double requests = static_cast<double>(state.iterations()) * perIteration;
  // For example, 0.05 s of loop CPU over 5 iterations of 1000 requests gives 10 µs per request.
  state.counters["loop_us_per_request"] = loopCpu / requests * 1e6;
  state.counters["requests_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
  if (failed)
    state.SkipWithError("requests failed");
  client.close();
  // Releasing the guard lets context.run() return; without it the join would never end.
  work.reset();
  loop.join();
}
// Real time is needed because the benchmark's own thread mostly sleeps in done.wait(), so its CPU
// time says little about the work.
BENCHMARK(loopRequestsOnKeptConnections)
    ->Arg(1)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
