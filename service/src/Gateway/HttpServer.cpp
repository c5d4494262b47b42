// The server's owner and its listeners: a server made on a TCP address or a local socket, its
// accept loops (each connection handed at once to its loop, which tells whose it is), its loops'
// threads from their start to their end, and its stop. What a connection does is
// HttpServer/Connection.cpp's; the other pieces of the core are beside it in HttpServer/.

#include "Gateway/HttpServer.hpp"

#include "Gateway/HttpServer/Answer.hpp"
#include "Gateway/HttpServer/Connection.hpp"
#include "Gateway/HttpServer/Core.hpp"
#include "Gateway/PostBatch.hpp"
#include "Posix/MemoryRoom.hpp"
#include "Support/Memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

using Clock = std::chrono::steady_clock;

namespace {

// The answer to a connection over the total, written at once with its head unread, and the
// connection closed: it holds nothing after. What the client sent already is read and dropped
// first, so that the close does not reset the connection under the answer; a fresh socket's
// buffer takes so short an answer whole.
template <class Socket> void refuseAtOnce(Socket &socket, const std::string &answer) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 4096> dropped;
  for (int reads = 0; !ec && reads < 16; ++reads)
    (void)socket.read_some(asio::buffer(dropped), ec);
  ec = {};
  (void)socket.write_some(asio::buffer(answer), ec);
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  socket.close(ec);
}

// Tells the line, when there is one to tell.
void tell(const ServerCore &core, const std::optional<std::string> &line) {
  if (line)
    core.report(*line);
}

template <class Protocol>
asio::awaitable<void> acceptConnections(ServerCore &core, typename Protocol::acceptor &acceptor) {
  for (;;) {
    beast::error_code ec;
    asio::io_context &loop = core.loopForNext();
    auto socket = co_await acceptor.async_accept(loop.get_executor(),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open())
      co_return;
    if (ec) {
      // Out of descriptors, say: tell it (once a spell) and try again shortly rather than spin.
      tell(core, core.acceptsFailed.refused("Accepting a connection failed: " + ec.message()));
      asio::steady_timer pause(core.ioc, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!core.counts->open()) {
      refuseAtOnce(socket, core.descriptorsOutBytes);
      tell(core, core.overTotal.refused("A connection was refused: the gateway holds " +
                                        std::to_string(core.counts->total()) +
                                        " connections, as many as it takes at once (a share of "
                                        "its descriptors, ulimit -n)"));
      continue;
    }
    tell(core, core.acceptsFailed.served());
    tell(core, core.overTotal.served());
    tell(core, core.overPeer.served());
    ConnectionCounts::Held held(&*core.counts);
    try {
      asio::co_spawn(loop,
                     serveConnection<Protocol>(core, loop, std::move(socket), std::move(held)),
                     [&core](std::exception_ptr e) {
                       if (e)
                         core.report("A connection failed to start.");
                     });
    } catch (const std::bad_alloc &) {
      // No room for the connection's coroutine: the socket, handed to it, went with it closed.
      // The listener goes on with the next connection.
    }
  }
}

void spawnAcceptor(ServerCore &core) {
  auto done = [&core](std::exception_ptr e) {
    if (e)
      core.report("The listener stopped on a failure.");
  };
  if (core.tcp)
    asio::co_spawn(core.acceptStrand, acceptConnections<asio::ip::tcp>(core, *core.tcp), done);
  if (core.local)
    asio::co_spawn(core.acceptStrand,
                   acceptConnections<asio::local::stream_protocol>(core, *core.local), done);
}

} // namespace

// Makes the server's loops, listens on the address and port, and accepts.
std::expected<std::unique_ptr<HttpServer>, std::string>
HttpServer::listening(const std::string &host, std::uint16_t port,
                      std::shared_ptr<ServerCore> core) {
  core->makeLoops();
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec)
    return std::unexpected(host + " is not a numeric address.");
  const asio::ip::tcp::endpoint endpoint(address, port);
  auto &acceptor = core->tcp.emplace(core->ioc);
  const std::string where = host + ":" + std::to_string(port);
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return std::unexpected(where + ": socket: " + ec.message());
  (void)::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec)
    return std::unexpected(where + ": bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(where + ": listen: " + ec.message());
  core->port = acceptor.local_endpoint(ec).port();
  spawnAcceptor(*core);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

namespace {
// The core of a server of either kind of application.
std::shared_ptr<ServerCore> coreFor(Application application, Awaited awaited,
                                    ServerOptions options) {
  auto core = std::make_shared<ServerCore>();
  core->application = std::move(application);
  core->awaited = std::move(awaited);
  core->options = std::move(options);
  core->outOfMemoryBytes = core->options.outOfMemory
                               ? wholeClosingAnswer(*core->options.outOfMemory)
                               : outOfMemoryAnswer();
  core->anotherUserBytes = wholeClosingAnswer(anotherUserResponse());
  core->descriptorsOutBytes = wholeClosingAnswer(ranOutResponse(llm::Exhausted::Descriptors));
  core->systemDescriptorsOutBytes =
      wholeClosingAnswer(ranOutResponse(llm::Exhausted::SystemDescriptors));
  core->processesOutBytes = wholeClosingAnswer(ranOutResponse(llm::Exhausted::Processes));
  core->timedOutBytes = wholeClosingAnswer(requestTimeoutResponse());
  core->counts.emplace(core->options.maxConnections, core->options.maxPeerConnections);
  return core;
}
} // namespace

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::onTcp(const std::string &host,
                                                                          std::uint16_t port,
                                                                          Application application,
                                                                          ServerOptions options) {
  return listening(host, port, coreFor(std::move(application), {}, std::move(options)));
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::onTcp(const std::string &host,
                                                                          std::uint16_t port,
                                                                          Awaited application,
                                                                          ServerOptions options) {
  return listening(host, port, coreFor({}, std::move(application), std::move(options)));
}

std::expected<std::unique_ptr<HttpServer>, std::string>
HttpServer::onLocal(llm::Fd listening, Application application, ServerOptions options) {
  auto core = coreFor(std::move(application), {}, std::move(options));
  core->makeLoops();
  beast::error_code ec;
  auto &acceptor = core->local.emplace(core->ioc);
  const int fd = listening.release();
  if (acceptor.assign(asio::local::stream_protocol(), fd, ec); ec) {
    ::close(fd);
    return std::unexpected("The control socket cannot be served: " + ec.message());
  }
  spawnAcceptor(*core);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

HttpServer::~HttpServer() {
  try {
    stop();
  } catch (...) {
    // No memory to hand the stop to the acceptors' strand: the loops are stopped here, and the
    // acceptors close with the server.
    core_->stopLoops();
  }
}

std::uint16_t HttpServer::port() const { return core_->port; }

namespace {

// How long a loop that has run out of work keeps looking for more before it sleeps in the kernel.
// Under load the next event comes within it, and a loop that is not asleep needs no wake-up (a
// costly one between CPUs) from the peer or the thread that hands it work; an idle loop sleeps.
constexpr auto lookBeforeSleeping = std::chrono::microseconds(50);

// The loop run until it is stopped, as `run` would, looking a while before each sleep.
void runLooking(asio::io_context &loop) {
  while (!loop.stopped()) {
    if (loop.poll() > 0)
      continue;
    const auto until = Clock::now() + lookBeforeSleeping;
    bool found = false;
    while (!found && !loop.stopped() && Clock::now() < until)
      found = loop.poll() > 0;
    if (found || loop.stopped())
      continue;
    if (!llm::muchLetGoSinceGivenBack())
      loop.run_one();
    else if (loop.run_one_for(llm::idleBeforeGivingBack) == 0 && !loop.stopped())
      llm::giveBackIfLetGo(); // idle a while since much was let go
  }
}

// A sleeping loop is nudged when much memory was let go, to give back what it keeps; with no
// room for that, it gives back the next time it idles after other work.
void nudgeWhenMuchLetGo(asio::io_context &loop, std::optional<llm::IdleWake> &wake) {
  try {
    auto nudged = std::make_shared<std::atomic<bool>>(false);
    wake.emplace([&loop, nudged] {
      if (!nudged->exchange(true))
        asio::post(loop, [nudged] { nudged->store(false); });
    });
  } catch (...) {
  }
}

// Whether a limit of the data is set: it counts the allocator's memory as it commits it, not as
// it reserves it.
bool dataLimited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// The allocator's room for this thread, taken now: a loop that first allocates once memory has
// run out could not even say so to its connections, and would stay so after. Under a limit of
// the data, so is the first megabyte it commits beyond that (a question's first transfer takes
// it): a gateway that listens with less would close its connections unanswered. False when it
// could not be had.
bool takeAllocatorRoom() {
  static const std::size_t committed = dataLimited() ? std::size_t{1} << 20 : 0;
  for (int tries = 0; tries < 1000; ++tries) {
    try {
      void *volatile probe = ::operator new(64); // kept: not optimised away
      ::operator delete(probe);
      if (committed > 0) {
        void *volatile block = ::operator new(committed);
        ::operator delete(block);
      }
      return true;
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return false;
}

// Under a limit of the data, whether what it leaves once every loop has taken its room is a
// megabyte a loop: each loop's first transfer, and the first work of the threads that serve it,
// commit memory that none of them held idle, and a gateway that listens with less would answer
// the questions of some loops that there was no memory for them.
bool dataLeftForLoops(std::size_t loops) noexcept {
  const std::optional<llm::MemoryRoom> own = llm::processLimitNow();
  return !own || own->limit != llm::MemoryLimit::Data ||
         own->left() >= loops * (std::size_t{1} << 20);
}

// After `stop`, for requests still at work (they were told to end): the loop runs on until they
// are answered, within reason, so that their answers (and what they post here) go out.
void serveUntilSettled(ServerCore &core, asio::io_context &loop) {
  const auto settled = [&core] { return core.inFlight.load(std::memory_order_acquire) == 0; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  loop.restart();
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    if (loop.stopped())
      loop.restart();
    try {
      loop.run_for(std::chrono::milliseconds(10));
    } catch (...) {
      core.reportCaught("The server's loop caught: ");
    }
  }
  for (int i = 0; i < 8; ++i)
    if (loop.poll() == 0)
      break;
  loop.stop();
}

// One run of the server: a loop on each of its threads and one on the caller's, which accepts.
struct LoopsRun {
  LoopsRun(HttpServer &server, ServerCore &core, const std::function<void()> &started)
      : server(server), core(core), started(started) {}

  HttpServer &server;
  ServerCore &core;
  const std::function<void()> &started;
  // How many of the other loops' threads have taken their room: the accepting loop, which is
  // the caller's, starts once they all have, so no connection reaches a loop before that.
  std::atomic<std::size_t> ready = 0;
  // A loop that could not take its room, or a start that failed: the server ends before it
  // takes a connection, and the run fails.
  std::atomic<bool> roomless = false;
  bool announce = true;
  std::exception_ptr startFailed;

  // One loop on this thread: until `stop`, then on until its requests are answered.
  void serve(asio::io_context &loop) {
    const HomeLoop home(loop.get_executor());
    std::optional<llm::IdleWake> wake;
    nudgeWhenMuchLetGo(loop, wake);
    if (!takeAllocatorRoom())
      roomless.store(true, std::memory_order_relaxed);
    if (&loop != &core.ioc) {
      ready.fetch_add(1, std::memory_order_release);
      ready.notify_one();
    } else {
      announceOnceReady();
    }
    for (;;) {
      try {
        runLooking(loop);
        break;
      } catch (...) {
        core.reportCaught("The server's loop caught: ");
      }
    }
    serveUntilSettled(core, loop);
  }

  // On the accepting loop, once every other loop has taken its room: the server ends at once
  // when one could not, and otherwise its caller is told that it serves.
  void announceOnceReady() {
    for (std::size_t seen = 0;
         (seen = ready.load(std::memory_order_acquire)) < core.moreLoops.size();)
      ready.wait(seen);
    if (!roomless.load(std::memory_order_relaxed) && !dataLeftForLoops(core.moreLoops.size() + 1))
      roomless.store(true, std::memory_order_relaxed);
    if (roomless.load(std::memory_order_relaxed))
      server.stop();
    else if (announce && started)
      try {
        started();
      } catch (...) {
        startFailed = std::current_exception();
        server.stop();
      }
  }
};

} // namespace

void HttpServer::run(const std::function<void()> &started) {
  ServerCore *core = core_.get();
  LoopsRun serving(*this, *core, started);
  std::vector<std::thread> threads;
  try {
    threads.reserve(core->moreLoops.size());
    for (auto &loop : core->moreLoops)
      threads.emplace_back([&serving, &loop] { serving.serve(*loop); });
  } catch (...) {
    // A loop without its thread would leave its connections unanswered: the server ends at
    // once, with the loops that started, and the run fails with what the start threw.
    stop();
    serving.announce = false;
    serving.ready.fetch_add(
        core->moreLoops.size()); // nobody waits for the loops that never started
    serving.serve(core->ioc);
    for (auto &t : threads)
      t.join();
    throw;
  }
  serving.serve(core->ioc);
  for (auto &t : threads)
    t.join();
  if (serving.startFailed)
    std::rethrow_exception(serving.startFailed);
  if (serving.roomless.load(std::memory_order_relaxed))
    throw std::bad_alloc();
}

namespace {
// On the accept strand, as the accept loops: no new connection from then on.
void closeAcceptors(ServerCore &core) {
  beast::error_code ignored;
  if (core.tcp)
    core.tcp->close(ignored);
  if (core.local)
    core.local->close(ignored);
}
} // namespace

void HttpServer::stop() {
  auto *core = core_.get();
  asio::post(core->acceptStrand, [core] {
    closeAcceptors(*core);
    if (core->stopping.exchange(true))
      return;
    if (core->options.onStop) {
      try {
        core->options.onStop();
      } catch (...) {
        core->reportCaught("Stopping the application failed: ");
      }
    }
    core->stopLoops();
  });
}

void HttpServer::stopWhenAnswered(std::chrono::milliseconds grace) {
  auto *core = core_.get();
  // Before the acceptors close: a connection kept open brings no new request in meanwhile, so
  // a steady stream of them does not hold the end up for the whole grace.
  core->ending.store(true);
  asio::post(core->acceptStrand, [core] { closeAcceptors(*core); });
  const auto until = std::chrono::steady_clock::now() + grace;
  while (core->answering.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop();
}

asio::io_context &HttpServer::loop() { return core_->ioc; }

void HttpServer::post(std::function<void()> function) {
  asio::post(core_->ioc, [core = core_.get(), function = std::move(function)] {
    try {
      function();
    } catch (...) {
      core->reportCaught("A posted function failed: ");
    }
  });
}

} // namespace gateway::http
