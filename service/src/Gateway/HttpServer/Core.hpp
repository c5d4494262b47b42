#pragma once

// What a server's loops, listeners and connections share (`ServerCore`, which HttpServer holds):
// the loops, the application, the options, the acceptors and the counts of requests at work, and
// the answers made ahead for when memory runs out. The state only; the listeners and the loops' run
// are HttpServer.cpp's, the connections Connection.cpp's.

#include "Gateway/Failure.hpp"
#include "Gateway/HttpServer/Bounds.hpp"
#include "Gateway/HttpServer/Records.hpp"
#include "Posix/Exhausted.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::http {

namespace asio = boost::asio;

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  // Requests read and not yet written back. Declared before the loop, so it outlives the
  // connections' coroutines that count it.
  std::atomic<int> answering = 0;
  // The connections held, under the options' bounds, made with the server; and the refusals
  // over them, and the accepts that failed, told quietly. Declared before the loops too, as the
  // connections let go of their counts when their coroutines go.
  std::optional<ConnectionCounts> counts;
  QuietTally overTotal{"connections refused over the bound of all"};
  QuietTally overPeer{"connections refused over the bound of one peer"};
  QuietTally acceptsFailed{"accepts failed"};
  // Destroyed last but for the count: the connections' coroutines go with it. Each loop is
  // run by one thread of its own, and a connection stays on the loop it was given: a request
  // is read, worked on and answered on one thread, with no hand-over between threads and no
  // lock shared by the loops. The first loop also runs the accept loops.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> moreLoops;
  // Keeps every loop running until `stop`, also while it has no connection: the accept loop's
  // end does not end the first one, which `stop` is posted to.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idleGuards;
  std::atomic<std::size_t> nextLoop = 0;
  Application application;
  Awaited awaited; // when set, the application the connections await instead
  ServerOptions options;
  std::optional<asio::ip::tcp::acceptor> tcp;
  std::optional<asio::local::stream_protocol::acceptor> local;
  // The acceptors are used from their accept loops and closed by `stop`: one strand for all.
  asio::strand<asio::io_context::executor_type> acceptStrand{ioc.get_executor()};
  std::uint16_t port = 0;
  std::atomic<bool> stopping = false;
  // The server ends once the requests in its hands are answered: none is started after, and
  // each answer tells its client that the connection closes.
  std::atomic<bool> ending = false;

  // Requests handed to the application and not answered yet, and peer verdicts still awaited.
  std::atomic<int> inFlight = 0;

  // The answer to a request that memory ran out for, whole, made while there is memory.
  std::string outOfMemoryBytes;
  // The answer to a connection that the peer policy refuses without an answer of its own, whole.
  std::string anotherUserBytes;
  // The answers to a request that found the gateway out of descriptors or processes, whole.
  std::string descriptorsOutBytes, systemDescriptorsOutBytes, processesOutBytes;
  // The answer to a head that did not come whole in its time, whole.
  std::string timedOutBytes;

  // The whole answer to a request that found the resource run out.
  const std::string &ranOutBytes(llm::Exhausted exhausted) const {
    switch (exhausted) {
    case llm::Exhausted::Memory:
      break;
    case llm::Exhausted::Descriptors:
      return descriptorsOutBytes;
    case llm::Exhausted::SystemDescriptors:
      return systemDescriptorsOutBytes;
    case llm::Exhausted::Processes:
      return processesOutBytes;
    }
    return outOfMemoryBytes;
  }

  // The loops for the option's threads; called once, before serving.
  void makeLoops() {
    idleGuards.push_back(asio::make_work_guard(ioc));
    for (int i = 1; i < options.threads; ++i) {
      moreLoops.push_back(std::make_unique<asio::io_context>(1));
      idleGuards.push_back(asio::make_work_guard(*moreLoops.back()));
      // Its reactor now (a timer makes it), not with its first connection: the server's
      // descriptors are all open once it serves.
      asio::steady_timer{*moreLoops.back()};
    }
  }
  // The loop for the next connection, in turn.
  asio::io_context &loopForNext() {
    const std::size_t n = nextLoop.fetch_add(1, std::memory_order_relaxed) % (moreLoops.size() + 1);
    return n == 0 ? ioc : *moreLoops[n - 1];
  }
  void stopLoops() {
    for (auto &guard : idleGuards)
      guard.reset();
    ioc.stop();
    for (auto &loop : moreLoops)
      loop->stop();
  }

  void report(std::string_view text) const {
    try {
      if (options.report)
        options.report(text);
      else
        reportLine(text);
    } catch (...) {
    }
  }
  // Tells what a catch caught, after the words; with no memory for the sentence, nothing: the
  // catch of a loop's thread must not throw.
  void reportCaught(std::string_view words) const noexcept {
    try {
      report(std::string(words) + currentFailure());
    } catch (...) {
    }
  }
};

} // namespace gateway::http
