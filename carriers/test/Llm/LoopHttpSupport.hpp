#pragma once

// What the tests of the loop's HTTP client share: a loop run by threads, the two ways a
// request goes and the three paths of a plain GET, the outcome of a request awaited, and looks
// at the process's connections.

#include "../Fixtures/Compressed.hpp"
#include "../Fixtures/HttpCarrier.hpp"
#include "../Fixtures/LargeBody.hpp"
#include "../Fixtures/OtherUsersServer.hpp"
#include "../Fixtures/RawServer.hpp"
#include "Llm/HttpAnswer.hpp"
#include "Llm/KeptConnections.hpp"
#include "Llm/LoopHttp.hpp"
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <malloc.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace llm::looptest {

namespace asio = boost::asio;
using testing::get;
using testing::quick;
using testing::redirect;
using testing::RefusingPort;
using testing::respond;
using Received = testing::ServerRequest;
using Answer = testing::ServerAnswer;
using TestServer = testing::FakeModelServer;
using testing::RawServer;
using Outcome = std::expected<HttpResponse, LlmError>;

// An io_context run by two threads, as the servers run theirs.
struct Loop {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  explicit Loop(int count = 2) {
    for (int i = 0; i < count; ++i)
      threads.emplace_back([this] { context.run(); });
  }
  ~Loop() {
    work.reset();
    for (auto &t : threads)
      t.join();
  }
};

inline thread_local bool starting = false;

// The client speaks HTTP to this machine's servers itself; a request that names a header curl
// writes itself goes through curl. Both ways are tested.
enum class Way { Own, Curl };
inline constexpr Way ways[] = {Way::Own, Way::Curl};
inline const char *nameOf(Way way) { return way == Way::Own ? "own" : "curl"; }
inline HttpRequest by(Way way, HttpRequest request) {
  if (way == Way::Curl)
    request.reqHeaders.emplace_back("Accept", Plain{"*/*"});
  return request;
}

inline std::string describe(const std::expected<HttpResponse, LlmError> &o) {
  return o ? "status " + std::to_string(o->resStatus) + " body [" + o->resBody + "]"
           : "failure [" + o.error().errorMessage + "]";
}

// The outcome that the client gives; a second call of `done` breaks the promise and the test.
inline std::future<Outcome> begin(LoopHttpClient &client, const Limits &limits, HttpRequest request,
                                  std::stop_token stop = {}) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto outcome = promise->get_future();
  starting = true;
  client.start(limits, std::move(request), std::move(stop), [promise](Outcome o) {
    EXPECT_FALSE(starting) << "done called inside start()";
    promise->set_value(std::move(o));
  });
  starting = false;
  return outcome;
}

inline Outcome await(std::future<Outcome> &outcome) {
  if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    ADD_FAILURE() << "no outcome";
  return outcome.get();
}

// The three paths of a plain GET: the blocking call, and the loop's client's own way and curl's.
enum class Path { Blocking, Own, Curl };
inline const char *nameOf(Path path) {
  return path == Path::Blocking ? "blocking" : path == Path::Own ? "own" : "curl";
}
inline Outcome askOn(Path path, LoopHttpClient &client, const std::string &url) {
  if (path == Path::Blocking)
    return performRequest(quick, get(url));
  auto outcome = begin(client, quick, by(path == Path::Own ? Way::Own : Way::Curl, get(url)));
  return await(outcome);
}

// curl's sentence of a failed connection says how long it took.
inline Outcome withoutTimes(Outcome o) {
  if (!o)
    o.error().errorMessage =
        std::regex_replace(o.error().errorMessage, std::regex("after [0-9]+ ms"), "after ms");
  return o;
}

// The client's open connections to the port (one socket may have several descriptors), and
// how many of their descriptors a child would inherit.
inline std::pair<int, int> connectionsTo(int port) {
  std::set<std::string> sockets;
  int inherited = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
      continue;
    std::error_code ec;
    sockets.insert(std::filesystem::read_symlink(entry.path(), ec).string());
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
      ++inherited;
  }
  return {static_cast<int>(sockets.size()), inherited};
}

// The process's descriptors that name a connection to the port, by number.
inline std::set<int> descriptorsTo(int port) {
  std::set<int> out;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      out.insert(fd);
  }
  return out;
}

inline std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

inline void waitForRequests(TestServer &server, std::size_t count) {
  for (int i = 0; i < 1000 && server.received().size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.received().size(), count);
}

// Performs `total` requests with `inFlight` of them under way at once, each outcome starting the
// next from the loop's own strand; the number answered 200 with their own path as the body.
inline int manyInFlight(LoopHttpClient &client, int total, int inFlight,
                        const std::function<std::string(int)> &urlOf, Way way = Way::Own) {
  std::atomic<int> next = 0, good = 0, finished = 0;
  std::promise<void> allDone;
  std::function<void()> launch = [&] {
    const int i = next++;
    if (i >= total)
      return;
    const std::string path = "/" + std::to_string(i);
    client.start(quick, by(way, get(urlOf(i))), {}, [&, path](Outcome o) {
      if (o == HttpResponse{200, path})
        ++good;
      launch();
      if (++finished == total)
        allDone.set_value();
    });
  };
  for (int i = 0; i < inFlight; ++i)
    launch();
  EXPECT_EQ(allDone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return good;
}

inline std::string okAnswer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

} // namespace llm::looptest
