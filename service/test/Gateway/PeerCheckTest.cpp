// Who the gateway's servers serve, through the real servers: a peer that cannot be told from a
// run's is refused alone, and the person beside it is served.

#include "Gateway/PeerCheck.hpp"

#include "../Support/RawHttp.hpp"
#include "Gateway/HttpServer.hpp"
#include "Gateway/Settings/Server.hpp"
#include "Gateway/Transport.hpp"
#include "Program.hpp"
#include "Program/Process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "peers-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr)
      path = tmpl;
  }
  ~TempFolder() { fs::remove_all(path); }
};

std::string readFile(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// What a command printed on its standard output.
std::string outputOf(const std::string &command) {
  std::string out;
  if (FILE *pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

http::Response okay(http::Request &) {
  return http::Response{200, std::nullopt, {{"Content-Type", "text/plain"}}, "served\n"};
}

// A loopback server of one loop that serves each peer that the look tells is the person's.
std::expected<std::unique_ptr<http::HttpServer>, std::string> servedOneLoop(SharedRunLook look) {
  http::ServerOptions options;
  options.threads = 1;
  options.peerPolicy = pagePeerPolicy(std::move(look));
  options.report = [](std::string_view) {};
  return http::HttpServer::onTcp(
      "127.0.0.1", 0, [](http::Request request, http::Respond respond) { respond(okay(request)); },
      std::move(options));
}

// A process in a network namespace of its own reaches the control socket by its path; it is told
// it is not served, while the person, and a process in a user namespace of its own but on the
// gateway's network, are served.
TEST(PeerCheck, AControlPeerInAnotherNetworkIsRefusedAlone) {
  if (std::system("unshare -Urn true 2>/dev/null") != 0)
    GTEST_SKIP() << "no user and network namespaces here";
  TempFolder folder;
  const std::string socket = (folder.path / "state/control/gateway.sock").string();
  const std::string curl = "curl -s -w ' %{http_code}' --unix-socket " + socket +
                           " http://localhost/control/status 2>/dev/null";
  http::ServerOptions options;
  options.report = [](std::string_view) {};
  const auto served = serveControl<int>(
      socket, okay, controlPeerPolicy(runsOwnLook()),
      [&](std::stop_token) {
        EXPECT_EQ(outputOf("unshare -Urn " + curl), runRefusalBody() + " 403");
        EXPECT_EQ(outputOf("unshare -Ur " + curl), "served\n 200");
        EXPECT_EQ(outputOf(curl), "served\n 200");
        return controlRequest(socket, "GET", "/control/status", "")->status;
      },
      {}, options);
  EXPECT_EQ(served.value_or(0), 200);
}

// Where none is live (or the runs are enclosed, which the look tells alike), nothing is looked
// for among their processes: the look is not asked at all, and a peer is told by its user and
// network alone.
TEST(PeerCheck, TheLookIsAskedOnlyWhereItIsNeeded) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int asked = 0;
  bool nothingLive = false;
  const RunLook look{[&](pid_t) {
                       ++asked;
                       return PeerStanding::Run;
                     },
                     [&](std::uint64_t) {
                       ++asked;
                       return PeerStanding::Run;
                     },
                     [&] { return nothingLive; }};
  nothingLive = true;
  EXPECT_EQ(peerStanding(pair[0], &look), PeerStanding::Person);
  EXPECT_EQ(asked, 0);
  nothingLive = false;
  EXPECT_EQ(peerStanding(pair[0], &look), PeerStanding::Run);
  EXPECT_EQ(asked, 1);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A look that waits is waited for off the connection's loop: a connection that comes meanwhile
// is served on that same loop, and the one looked at is served once its look ends.
TEST(PeerCheck, ALookThatWaitsHoldsNoOtherConnection) {
  // Shared with the look, which may outlive a failed test by its wait.
  struct Gate {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> looks = 0;
  };
  const auto gate = std::make_shared<Gate>();
  // The first connection's look waits until it is let go; the next is told at once.
  auto bySocket = [gate](std::uint64_t) {
    if (gate->looks.fetch_add(1) == 0) {
      gate->entered.set_value();
      gate->released.wait_for(30s);
    }
    return PeerStanding::Person;
  };
  auto server = servedOneLoop(std::make_shared<const RunLook>(
      RunLook{[](pid_t) { return PeerStanding::Run; }, bySocket, nullptr}));
  ASSERT_TRUE(server) << server.error();
  struct Serving {
    http::HttpServer &server;
    std::thread thread;
    ~Serving() {
      server.stop();
      thread.join();
    }
  } const serving{**server, std::thread([&] { (*server)->run(); })};
  // Before the server's end, which waits for the look.
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      if (gate->released.wait_for(0s) != std::future_status::ready)
        gate->release.set_value();
    }
  } const releaseAtTheEnd{gate};
  const std::uint16_t port = (*server)->port();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  const int waiting = testing::sendAndKeepOpen(port, request);
  ASSERT_GE(waiting, 0);
  ASSERT_EQ(gate->entered.get_future().wait_for(30s), std::future_status::ready);
  const std::string meanwhile = testing::exchangeBytes(port, request, 30);
  EXPECT_EQ(testing::statusOf(meanwhile), 200) << meanwhile;
  EXPECT_EQ(gate->looks.load(), 2);
  gate->release.set_value();
  const std::string looked = testing::readUntilClosed(waiting, 30);
  EXPECT_EQ(testing::statusOf(looked), 200) << looked;
}

// Whether the thread of this process still stands.
bool threadStands(pid_t thread) {
  return fs::exists("/proc/self/task/" + std::to_string(thread));
}

// One peer's looks wait behind each other once they hold the look's threads, while another
// peer's look goes on; and the threads end with the look. The first two looks wait until they
// are let go; the rest are told at once.
TEST(PeerCheck, OnePeersLooksWaitBehindEachOtherAndTheThreadsEndWithTheLook) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int looks = 0;
    bool released = false;
    std::set<pid_t> threads;
    bool reached(int count) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 30s, [&] { return looks >= count; });
    }
    void release() {
      const std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  auto bySocket = [gate](std::uint64_t) {
    std::unique_lock lock(gate->mutex);
    gate->threads.insert(::gettid());
    if (++gate->looks <= 2) {
      gate->changed.notify_all();
      gate->changed.wait_for(lock, 30s, [&] { return gate->released; });
    }
    gate->changed.notify_all();
    return PeerStanding::Person;
  };
  auto look = std::make_shared<const RunLook>(
      RunLook{[](pid_t) { return PeerStanding::Run; }, bySocket, nullptr});
  auto server = servedOneLoop(look);
  ASSERT_TRUE(server) << server.error();
  std::thread serving([&] { (*server)->run(); });
  struct End {
    Gate &gate;
    http::HttpServer &server;
    std::thread &serving;
    ~End() {
      gate.release();
      server.stop();
      if (serving.joinable())
        serving.join();
    }
  };
  std::optional<End> end{std::in_place, *gate, **server, serving};
  const std::uint16_t port = (*server)->port();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  // The same peer (127.0.0.1) takes both threads, and its third connection waits its turn.
  const int first = testing::sendAndKeepOpen(port, request);
  ASSERT_TRUE(gate->reached(1));
  const int second = testing::sendAndKeepOpen(port, request);
  ASSERT_TRUE(gate->reached(2));
  const int third = testing::sendAndKeepOpen(port, request);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_GE(third, 0);
  const int other = testing::sendAndKeepOpen(port, request, INADDR_LOOPBACK + 1);
  ASSERT_GE(other, 0);
  const std::string otherAnswer = testing::readUntilClosed(other, 30);
  EXPECT_EQ(testing::statusOf(otherAnswer), 200) << otherAnswer;
  char byte = 0;
  EXPECT_EQ(::recv(third, &byte, 1, MSG_DONTWAIT), -1) << "the third connection was answered";
  {
    const std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->looks, 3);
  }
  gate->release();
  for (const int waiting : {first, second, third}) {
    const std::string answer = testing::readUntilClosed(waiting, 30);
    EXPECT_EQ(testing::statusOf(answer), 200) << answer;
  }
  {
    const std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->looks, 4);
  }

  end.reset();
  server->reset();
  look.reset();
  // A thread that was joined may still be leaving the kernel's table for a moment.
  for (int i = 0; i < 400 && std::ranges::any_of(gate->threads, threadStands); ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_GE(gate->threads.size(), 3u); // the two that waited and the other peer's
  EXPECT_FALSE(std::ranges::any_of(gate->threads, threadStands));
}

// A run whose process hides its descriptors (it made itself undumpable) is refused as ever, and
// the person's connections are served meanwhile. Hidden descriptors hide nothing from root, so as
// root the test runs itself again as nobody.
TEST(PeerCheck, AnUndumpableProcessOfARunRefusesOnlyItself) {
  if (::geteuid() == 0) {
    if (std::getenv("MV_PEERS_AS_NOBODY") != nullptr)
      GTEST_SKIP() << "setpriv left the test as root";
    TempFolder home;
    ASSERT_EQ(::chown(home.path.c_str(), 65534, 65534), 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command =
        "MV_PEERS_AS_NOBODY=1 TMPDIR=" + home.path.string() + " HOME=" + home.path.string() +
        " setpriv --reuid=65534 --regid=65534 --clear-groups " + self +
        " --gtest_filter=PeerCheck.AnUndumpableProcessOfARunRefusesOnlyItself > " +
        (home.path / "out").string() + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = readFile(home.path / "out");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  TempFolder folder;
  const fs::path dir = folder.path;
  // The serving gateway's own listener, and a settings page of another process that asks the
  // gateway about its peers over the control socket.
  auto server = http::HttpServer::onTcp(
      "127.0.0.1", 0, [](http::Request request, http::Respond respond) { respond(okay(request)); },
      [] {
        http::ServerOptions options;
        options.peerPolicy = pagePeerPolicy(runsOwnLook());
        options.report = [](std::string_view) {};
        return options;
      }());
  ASSERT_TRUE(server) << server.error();
  std::thread serving([&] { (*server)->run(); });
  const std::string socket = (dir / "state/control/gateway.sock").string();
  auto settings = settings::runSettingsPage(
      [](const cli::Cmd &) -> cli::CommandResult { return std::string(); },
      askingGatewayLook(socket));
  ASSERT_TRUE(settings) << settings.error();
  const std::string address = settings->addressFor({});
  std::thread control([&] {
    http::ServerOptions options;
    options.report = [](std::string_view) {};
    (void)serveControl<int>(
        socket, answeringPeerQuestions(okay), controlPeerPolicy(runsOwnLook()),
        [&](std::stop_token) {
          settings->serve();
          return 0;
        },
        {}, options);
  });
  for (int i = 0; i < 400 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(25ms);

  const std::uint16_t port = (*server)->port();
  const std::string curl = "curl -s -o /dev/null -w '%{http_code}' ";
  const std::string script =
      "perl -e 'syscall(157, 4, 0, 0, 0, 0); sleep 60' & h=$!; echo $h > " +
      (dir / "hidden.new").string() + "; mv " + (dir / "hidden.new").string() + " " +
      (dir / "hidden").string() + "; " + curl + "http://127.0.0.1:" + std::to_string(port) +
      "/ > " + (dir / "run-status").string() + "; " + curl + address + " > " +
      (dir / "run-page.new").string() + "; mv " + (dir / "run-page.new").string() + " " +
      (dir / "run-page").string() + "; while [ ! -e " + (dir / "go").string() +
      " ]; do sleep 0.05; done; kill $h";
  auto run = std::async(std::launch::async, [script] {
    (void)llm::runInvocation(
        60, llm::Invocation{"/bin/sh", llm::textArguments({"-c", script}), "", "/tmp"});
  });
  // Until the run's process hides its descriptors (their folder in /proc is root's then) and the
  // run has tried both servers itself.
  bool hidden = false;
  for (int i = 0; i < 400 && !(hidden && fs::exists(dir / "run-page")); ++i) {
    std::this_thread::sleep_for(25ms);
    struct stat at {};
    const std::string pid = readFile(dir / "hidden");
    hidden = !pid.empty() &&
             ::stat(("/proc/" + pid.substr(0, pid.find('\n')) + "/fd").c_str(), &at) == 0 &&
             at.st_uid == 0;
  }
  EXPECT_TRUE(hidden);
  EXPECT_EQ(readFile(dir / "run-status"), "403");
  EXPECT_EQ(readFile(dir / "run-page"), "403");
  const std::string person =
      testing::exchangeBytes(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testing::statusOf(person), 200) << person;
  EXPECT_EQ(outputOf(curl + address), "200");
  std::ofstream{dir / "go"};
  run.get();
  (*server)->stop();
  serving.join();
  // The control server ends with the page, its companion.
  settings->stop();
  control.join();
}

} // namespace
} // namespace gateway
