// serve under a limit of its address space, with a large history, asked through its control
// socket for its log and for explanations, several at once: each command either does its work
// or says that the gateway ran out of memory for it, and serve goes on answering commands and
// pages, and ends on a termination request as usual. And a command under such a limit, reading
// the answer of a control socket that states a length past its room or sends more than fits.

#include "Gateway/Event/Line.hpp"
#include "Gateway/Event/Time.hpp"
#include "Home.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;

const std::string outOfMemory =
    "The gateway ran out of memory for this command, so it did nothing with it. Try again.\n";

class ControlOutOfMemory : public AddressSpaceHome {
protected:
  // Answered questions of one site, each with a long question, to about `bytes` of history;
  // the last one's ref is `wanted`. Their times are now's, so starting serve compacts none.
  void writeLargeHistory(std::size_t bytes) const {
    using namespace gateway;
    const UtcTime now = utcFromClock(std::chrono::system_clock::now());
    const Origin origin = *parseOrigin("https://a.test");
    const BackendLabel backend{"small"};
    const ScopeName scope{"strict"};
    const auto request = [&](const std::string &ref) {
      return encodeEvent(RequestAdmitted{now, origin, backend, scope, {"server", 1, {}}}) + "\n" +
             encodeEvent(
                 RequestJudged{now, origin, backend, Ruling::Allowed,
                               Screening{Ref{ref},
                                         scope,
                                         std::nullopt,
                                         {Turn{Speaker::UserSpeaker, std::string(2000, 'q')}},
                                         {}}}) +
             "\n" + encodeEvent(RequestFinished{now, origin, backend, Answered{}, 2000, 8, 300}) +
             "\n";
    };
    const std::string one = request("r-other");
    std::string lines;
    lines.reserve(bytes + one.size());
    while (lines.size() < bytes)
      lines += one;
    lines += request(wanted);
    fs::create_directories(state);
    writeFile(history, lines);
  }

  const std::string wanted = "r-wanted";
};

// Four logs and four explanations at once, into less room than their reading takes together:
// the commands that do not fit say so, and the gateway lives on.
TEST_F(ControlOutOfMemory, CommandsThatDoNotFitSaySoAndServeGoesOn) {
  constexpr std::size_t historyBytes = 24 << 20;
  writeLargeHistory(historyBytes);
  const auto pageIsAnswered = [](const Serving &serving) {
    const std::string page =
        pageAsks(serving.port, "https://a.test", "GET", "/v1/backends", std::string());
    EXPECT_TRUE(page.starts_with("HTTP/1.1 ")) << page;
  };
  // The room serve needs with this history before any command reads it whole, taken once a
  // page is answered: the public API's loops start after the line that says serve listens, and
  // each takes its room as it does (on a loaded machine, well after a command's answer).
  std::uint64_t needs = 0;
  {
    Serving unbounded(environment());
    ASSERT_TRUE(unbounded.listening()) << unbounded.program().err;
    const Outcome status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    pageIsAnswered(unbounded);
    needs = addressSpaceOf(unbounded.program().pid());
    EXPECT_EQ(unbounded.stop(), 128 + SIGTERM);
  }
  ASSERT_GT(needs, 0u);
  // Less room than the eight commands' threads and reading take at once.
  Serving gateway(environment(), needs + 4 * historyBytes);
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  pageIsAnswered(gateway); // the public API's loops run before the commands come

  std::vector<std::future<Outcome>> logs, explanations;
  for (int i = 0; i < 4; ++i) {
    logs.push_back(std::async(std::launch::async, [this] { return run({"log", "--json"}); }));
    explanations.push_back(std::async(std::launch::async, [this] {
      return run({"explain", wanted});
    }));
  }
  int failed = 0;
  for (auto &log : logs) {
    const Outcome got = log.get();
    if (got.status == 0) {
      EXPECT_NE(got.out.find(R"("ref":")" + wanted + '"'), std::string::npos);
    } else {
      EXPECT_EQ(got.err, outOfMemory);
      EXPECT_EQ(got.out, "");
      ++failed;
    }
  }
  for (auto &explanation : explanations) {
    const Outcome got = explanation.get();
    if (got.status == 0) {
      EXPECT_NE(got.out.find(wanted), std::string::npos) << got.out;
    } else {
      EXPECT_EQ(got.err, outOfMemory);
      ++failed;
    }
  }
  EXPECT_GT(failed, 0) << "nothing ran out of memory";

  ASSERT_EQ(::kill(gateway.program().pid(), 0), 0) << "serve has ended";
  const Outcome status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  pageIsAnswered(gateway);
  const auto asked = Clock::now();
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << gateway.program().err.substr(0, 2000);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10)) << "serve took long to end";
  EXPECT_EQ(gateway.program().err.find("terminate called"), std::string::npos);
}

// A control socket in the home that is no gateway's: a command's first call, which asks
// whether a gateway runs, is answered as a gateway answers it; its next call with `head`,
// then, when `endless`, with bytes for as long as the command reads them.
class FakeControl {
public:
  FakeControl(const fs::path &path, std::string head, bool endless) {
    fs::create_directories(path.parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    timeval patience{30, 0}; // a command that never comes does not hold the test
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    thread_ = std::thread([this, head, endless] {
      const std::string probe = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
      for (const std::string *answer : {&probe, &head}) {
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0)
          return;
        char request[4096];
        (void)::recv(c, request, sizeof request, 0);
        bool open = ::send(c, answer->data(), answer->size(), MSG_NOSIGNAL) >= 0;
        const std::string more(1 << 20, 'x');
        while (open && endless && answer == &head)
          open = ::send(c, more.data(), more.size(), MSG_NOSIGNAL) >= 0;
        ::close(c);
      }
    });
  }
  ~FakeControl() {
    thread_.join();
    ::close(listener_);
  }

private:
  int listener_ = -1;
  std::thread thread_;
};

// The command line reading a control socket's answer under a limit of its address space: the
// length that the answer states decides no room, and running out of room while the answer's
// bytes come is told in a sentence.
class ControlAnswerRoom : public AddressSpaceHome {
protected:
  Outcome status(std::uint64_t addressSpace) const {
    Program program({"status"}, environment(), {}, addressSpace);
    Outcome outcome;
    outcome.status = program.wait();
    outcome.out = std::move(program.out);
    outcome.err = std::move(program.err);
    return outcome;
  }
  fs::path socket() const { return state / "control" / "gateway.sock"; }
  static constexpr std::uint64_t limit = std::uint64_t{3} << 29; // 1.5 GiB
};

TEST_F(ControlAnswerRoom, AStatedLengthAloneTakesNoRoom) {
  FakeControl control(socket(), "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n{}", false);
  const Outcome got = status(limit);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "No gateway is running at " + socket().string() + ".\n");
  EXPECT_EQ(got.out, "");
}

TEST_F(ControlAnswerRoom, AnAnswerPastTheRoomIsToldInASentence) {
  for (const std::string head :
       {"HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}) {
    FakeControl control(socket(), head, true);
    const Outcome got = status(limit);
    EXPECT_EQ(got.status, 1) << head;
    EXPECT_EQ(got.err, "This command ran out of memory while reading the gateway's answer.\n")
        << head;
    fs::remove(socket());
  }
}

} // namespace
