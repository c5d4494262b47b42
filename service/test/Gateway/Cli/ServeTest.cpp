/*
 * Runs the whole gateway in a test folder and checks its start, its serving and its end. A test
 * either calls `serveGateway` directly, when it is expected to return by itself, or starts it on
 * another thread with `startServing` and ends it through the stop token with `stopServing`.
 * `Lines` collects what the gateway prints and also signals that it is up: tests wait for the
 * listening line before they send requests. `historyWhenFree` opens the history with a runner of
 * its own, which works only once the gateway has let go of it.
 */
#include "Gateway/Cli/Serve.hpp"

#include "Gateway/Config/Write.hpp"
#include "Gateway/Event/Line.hpp"
#include "Gateway/Layout.hpp"
#include "Gateway/Log.hpp"
#include "Gateway/Machine.hpp"
#include "Gateway/Transport.hpp"

#include "../FolderTest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines a gateway wrote, on each stream, as they come.
class Lines {
public:
  // The returned function keeps references to this object and to `stream`, so both must outlive
  // the gateway that calls it. The lock is released before the notify so that a woken waiter can
  // take it at once.
  std::function<void(const std::string &)> into(std::vector<std::string> &stream) {
    return [this, &stream](const std::string &line) {
      {
        const std::lock_guard hold(lock_);
        stream.push_back(line);
      }
      changed_.notify_all();
    };
  }
  // The first line on `stream` that starts so, waiting for it a while.
  std::optional<std::string> waitFor(const std::vector<std::string> &stream,
                                     std::string_view start) {
    std::unique_lock hold(lock_);
    std::optional<std::string> found;
    // The condition is tested before the first wait, so a line that came earlier is found too.
    // After 20 seconds without a match the result is empty.
    changed_.wait_for(hold, 20s, [&] {
      for (const std::string &line : stream)
        if (line.starts_with(start))
          found = line;
      return found.has_value();
    });
    return found;
  }
  std::vector<std::string> copy(const std::vector<std::string> &stream) {
    const std::lock_guard hold(lock_);
    return stream;
  }

  // Read directly where `serveGateway` ran on the test's own thread and has returned; while a
  // gateway is running, go through `waitFor` or `copy`.
  std::vector<std::string> out, err;

private:
  std::mutex lock_;
  std::condition_variable changed_;
};

// The port a listening line names.
std::uint16_t portOf(const std::string &line) {
  const std::size_t at = line.find("127.0.0.1:") + 10;
  return static_cast<std::uint16_t>(std::stoi(line.substr(at, line.find(',', at) - at)));
}

// What a plain HTTP request to the port gets back, up to the end of the status line.
std::string statusLineAt(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // A refused connection leaves `got` empty, which a test below uses to show that a port has no
  // listener.
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    const std::string request =
        "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    char buffer[512];
    ssize_t n = 0;
    while (got.find("\r\n") == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0)
      got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// A TCP listener on a free loopback port, held for as long as the value lives.
struct TakenPort {
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the system pick one; `getsockname` then tells which.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// A loopback port that was free a moment ago, below the ports the system hands out to
// connections as their own: no other test's connection can take it meanwhile, as it could one
// that the system picked. A system whose range leaves no room below gets one it picks.
std::uint16_t freePort() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  constexpr int lowest = 10000;
  // Ports 10000 to low - 1 are drawn from: 10000 to 32767 with the value above. A low end of 10001
  // or less counts as no room.
  if (low - 1 <= lowest)
    return TakenPort().port;
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> ports(lowest, low - 1);
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto port = static_cast<std::uint16_t>(ports(pick));
    address.sin_port = htons(port);
    // The bind is only a probe: the socket is closed again, so the port is free but not reserved.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    if (free)
      return port;
  }
  return TakenPort().port;
}

// Walks the alternatives of Event at compile time: for the third one it tries I = 0 and 1 and
// returns 2, the same number `index()` gives. A type that is not an alternative runs past the end
// and does not compile.
template <class T, std::size_t I = 0> constexpr std::size_t eventIndex() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Event>, T>)
    return I;
  else
    return eventIndex<T, I + 1>();
}

class Serve : public test::FolderTest {
protected:
  void SetUp() override {
    FolderTest::SetUp();
    paths = Paths{(dir / "state").string(), (dir / "config.json").string(),
                  (dir / "cache").string(), (dir / "home").string()};
  }
  void TearDown() override {
    // The gateway's thread uses this object's members and works in `dir`, so it must have ended
    // before the base class tears down.
    stopServing();
    FolderTest::TearDown();
  }

  // The callbacks hold `this` and `lines`, so both must outlive the gateway. The default token has
  // no stop state and can never request a stop.
  ServeWorld world(Lines &lines, std::stop_token stop = {}) {
    ServeWorld w;
    w.out = lines.into(lines.out);
    w.err = lines.into(lines.err);
    // Records the choice and answers with `channel`; empty, as it is by default, it means that no
    // person can be reached.
    w.choosePerson = [this](const Asking &asking, const SharedRunLook &,
                            const std::shared_ptr<llm::GatewayPorts> &) {
      asked.push_back(asking);
      return channel;
    };
    if (loop)
      w.personLoop = loop;
    w.stop = std::move(stop);
    return w;
  }

  // Starts the gateway on a thread of its own; the status comes when it ends.
  void startServing(Options options) {
    // `options` is copied because the parameter is gone once this returns. `paths`, `loop` and
    // `channel` are read from the new thread, so set them before the start.
    serving = std::async(std::launch::async, [this, options] {
      return serveGateway(paths, options, world(lines, stop.get_token()));
    });
  }
  std::optional<int> stopServing() {
    // `get` below makes the future invalid, so a second call, such as the one in TearDown after a
    // test has stopped the gateway itself, returns here.
    if (!serving.valid())
      return std::nullopt;
    stop.request_stop();
    return serving.get();
  }

  // Whether the history's lock is free and what it holds, from a runner of our own.
  std::optional<std::vector<Event>> historyWhenFree() {
    // Starting fails while another runner holds the history, which is what gives the empty result.
    // `stopMachine` lets go again, so that a later start can take it.
    auto started = startMachine(historyPath(paths.state).string(), paths.config);
    if (!started)
      return std::nullopt;
    auto events = readHistoryOnMachine(**started);
    stopMachine(**started);
    return events.value_or(std::vector<Event>{});
  }

  static std::vector<std::size_t> kindsOf(const std::vector<Event> &events) {
    std::vector<std::size_t> kinds;
    for (const Event &event : events)
      kinds.push_back(event.index());
    return kinds;
  }

  Paths paths;
  Lines lines;
  // Once requested, a stop source stays so; a test that serves until stopped a second time assigns
  // a new one first.
  std::stop_source stop;
  std::future<int> serving;
  std::optional<person::PersonChannel> channel;
  PersonLoopMaker loop;
  std::vector<Asking> asked;
};

constexpr std::size_t loaded = eventIndex<ConfigLoaded>();
constexpr std::size_t rejected = eventIndex<ConfigRejected>();
constexpr std::size_t probed = eventIndex<ConfigProbed>();
constexpr std::size_t startedKind = eventIndex<GatewayStarted>();

TEST_F(Serve, ServesBothApisUntilStoppedThenEndsInOrder) {
  // Port 0 lets the system pick a free one; the listening line is the way to learn it.
  startServing(Options{0, std::nullopt, AskInTerminal{}});
  const auto listening = lines.waitFor(lines.out, "Listening on ");
  ASSERT_TRUE(listening) << ::testing::PrintToString(lines.copy(lines.err));
  const std::uint16_t port = portOf(*listening);
  EXPECT_NE(port, 0);
  EXPECT_EQ(*listening, "Listening on 127.0.0.1:" + std::to_string(port) + ", configuration " +
                            paths.config + ", state " + paths.state);
  // No channel: its line comes before the listening line; the choice was asked once.
  EXPECT_EQ(lines.copy(lines.out),
            (std::vector<std::string>{std::string(noPersonText), *listening}));
  EXPECT_EQ(asked, std::vector<Asking>{AskInTerminal{}});
  EXPECT_EQ(modeOf(paths.state), 0700u);
  EXPECT_EQ(modeOf(paths.cache), 0700u);

  const std::string socket = controlSocketPath(paths.state).string();
  const auto status = controlRequest(socket, "GET", "/control/status", "");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 200) << status->body;
  EXPECT_TRUE(statusLineAt(port).starts_with("HTTP/1.1 ")) << port;
  // The history is held while serving.
  EXPECT_EQ(historyWhenFree(), std::nullopt);

  EXPECT_EQ(stopServing(), 0);
  // `symlink_status` does not follow links, so a dangling link left at the path would show up too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  const auto history = historyWhenFree();
  ASSERT_TRUE(history);
  // No configuration file: the built-in one is loaded, after the start (then what the
  // public API recorded of the request above).
  std::vector<std::size_t> kinds = kindsOf(*history);
  // `min` keeps a shorter history from being padded with zeros, which would read as events of the
  // first kind.
  kinds.resize(std::min<std::size_t>(kinds.size(), 3));
  EXPECT_EQ(kinds, (std::vector<std::size_t>{startedKind, loaded, probed}));
  EXPECT_TRUE(lines.copy(lines.err).empty()) << ::testing::PrintToString(lines.copy(lines.err));
}

// A channel whose person always picks "z", whatever is offered.
person::PersonChannel pickingZ() {
  return person::PersonChannel{
      [](const std::string &, const std::vector<person::Reply> &) {
        return std::expected<person::Heard, llm::IoFailure>(person::Chose{"z"});
      },
      [](const std::string &) { return std::expected<void, llm::IoFailure>(); }};
}

TEST_F(Serve, ThePersonLoopHearsOnlyOfferedRepliesAndStopsAfterTheServersBeforeTheRunner) {
  channel = pickingZ();
  const std::string socket = controlSocketPath(paths.state).string();
  std::promise<person::Heard> heard;
  std::promise<std::string> socketGiven;
  bool madeBeforeListening = false;
  std::promise<std::pair<bool, bool>> atStop; // the socket gone, the runner still running
  loop = [&](Machine &machine, const person::PersonChannel &wrapped, const std::string &path,
             const SharedRunLook &) -> PersonLoopRun {
    madeBeforeListening = !fs::exists(fs::symlink_status(socket));
    socketGiven.set_value(path);
    // `wrapped` is copied, as the loop outlives the maker's call; `machine` stays a reference and
    // is still used after the stop.
    return [&, wrapped](std::stop_token stop) {
      // The channel underneath picks `z`, which is not among `y` and `n`; the wrapped one turns
      // that into Unheard.
      heard.set_value(wrapped.channelAsk("Allow?", {{"y", "yes"}, {"n", "no"}}).value());
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock hold(m);
      // The predicate is never true, so only a requested stop ends this wait; spurious wake-ups go
      // back to sleep.
      cv.wait(hold, stop, [] { return false; });
      const bool socketGone = !fs::exists(fs::symlink_status(socket));
      bool running = true;
      // Reading the history throws RunnerStopped once the runner has ended, which makes it a probe
      // for the order of shutdown.
      try {
        (void)readHistoryOnMachine(machine);
      } catch (const RunnerStopped &) {
        running = false;
      }
      atStop.set_value({socketGone, running});
    };
  };
  startServing(Options{0, std::nullopt, AskAnywhere{}});
  const auto listening = lines.waitFor(lines.out, "Listening on ");
  ASSERT_TRUE(listening);
  EXPECT_EQ(lines.copy(lines.out), std::vector<std::string>{*listening});
  EXPECT_EQ(heard.get_future().get(), person::Heard(person::Unheard{}));
  EXPECT_EQ(socketGiven.get_future().get(), socket);
  EXPECT_TRUE(madeBeforeListening);
  EXPECT_EQ(stopServing(), 0);
  // Servers first, then the loop, then the runner: the loop finds the socket gone and can still
  // read the history.
  EXPECT_EQ(atStop.get_future().get(), std::make_pair(true, true));
  EXPECT_TRUE(historyWhenFree());
}

TEST_F(Serve, ALoopThatFailsOrWillNotStopDoesNotHoldTheGatewayUp) {
  channel = pickingZ();
  loop = [](Machine &, const person::PersonChannel &, const std::string &,
            const SharedRunLook &) -> PersonLoopRun {
    return [](std::stop_token) { throw std::runtime_error("no terminal after all"); };
  };
  startServing(Options{0, std::nullopt, AskAnywhere{}});
  ASSERT_TRUE(lines.waitFor(lines.out, "Listening on "));
  EXPECT_EQ(lines.waitFor(lines.err, "The person loop"),
            "The person loop stopped: no terminal after all");
  EXPECT_TRUE(
      controlRequest(controlSocketPath(paths.state).string(), "GET", "/control/status", ""));
  EXPECT_EQ(stopServing(), 0);

  // A loop waiting for an answer that never comes, deaf to the stop.
  auto release = std::make_shared<std::promise<void>>();
  // The loop keeps its own copy of the shared future, because its thread may still wait after the
  // gateway has returned.
  loop = [answer = release->get_future().share()](Machine &, const person::PersonChannel &,
                                                  const std::string &,
                                                  const SharedRunLook &) -> PersonLoopRun {
    return [answer](std::stop_token) { answer.wait(); };
  };
  stop = {};
  // Otherwise `waitFor` would find the first run's listening line and not wait for the second.
  lines.out.clear();
  startServing(Options{0, std::nullopt, AskAnywhere{}});
  ASSERT_TRUE(lines.waitFor(lines.out, "Listening on "));
  EXPECT_EQ(stopServing(), 0);
  EXPECT_TRUE(historyWhenFree()); // the runner stopped all the same
  // Lets the loop left waiting come to its end.
  release->set_value();
}

TEST_F(Serve, ThePortIsTheOptionsElseTheConfigurations) {
  Config config;
  config.cfgPort = freePort();
  write(paths.config, encodeConfigPretty(config));
  for (const auto &option : std::vector<std::optional<std::int64_t>>{std::nullopt, freePort()}) {
    lines.out.clear();
    stop = {};
    startServing(Options{option, std::nullopt, AskInTerminal{}});
    const auto listening = lines.waitFor(lines.out, "Listening on ");
    ASSERT_TRUE(listening) << ::testing::PrintToString(lines.copy(lines.err));
    EXPECT_EQ(portOf(*listening), option.value_or(*config.cfgPort));
    EXPECT_EQ(stopServing(), 0);
  }
}

TEST_F(Serve, AReloadThatMovesThePortLeavesTheListenerWhereItIs) {
  Config config;
  config.cfgPort = freePort();
  write(paths.config, encodeConfigPretty(config));
  startServing(Options{std::nullopt, std::nullopt, AskInTerminal{}});
  const auto listening = lines.waitFor(lines.out, "Listening on ");
  ASSERT_TRUE(listening) << ::testing::PrintToString(lines.copy(lines.err));
  const std::uint16_t first = portOf(*listening);

  const std::uint16_t moved = freePort();
  config.cfgPort = moved;
  write(paths.config, encodeConfigPretty(config));
  const auto reloaded =
      controlRequest(controlSocketPath(paths.state).string(), "POST", "/control/reload", "");
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->status, 200) << reloaded->body;
  EXPECT_EQ(std::ranges::count_if(
                lines.copy(lines.out),
                [](const std::string &line) { return line.starts_with("Listening on "); }),
            1);
  EXPECT_TRUE(statusLineAt(first).starts_with("HTTP/1.1 "));
  // No listener was opened on the new port: the connection fails and the text is empty.
  EXPECT_EQ(statusLineAt(moved), "");
}

TEST_F(Serve, ATakenPortFailsWithoutTheListeningLineAndLeavesNoSocket) {
  const TakenPort taken;
  // This gateway runs on the test's thread and returns by itself, so `seen` can be read without
  // the lock.
  Lines seen;
  EXPECT_EQ(serveGateway(paths, Options{taken.port, std::nullopt, AskInTerminal{}}, world(seen)),
            1);
  EXPECT_EQ(seen.out, std::vector<std::string>{std::string(noPersonText)});
  ASSERT_EQ(seen.err.size(), 1u);
  EXPECT_NE(seen.err[0].find("127.0.0.1:" + std::to_string(taken.port)), std::string::npos)
      << seen.err[0];
  EXPECT_FALSE(fs::exists(fs::symlink_status(controlSocketPath(paths.state))));
  EXPECT_TRUE(historyWhenFree());
}

TEST_F(Serve, ASecondGatewayOnTheSameStateIsRefusedAndRecordsNothing) {
  startServing(Options{0, std::nullopt, AskInTerminal{}});
  ASSERT_TRUE(lines.waitFor(lines.out, "Listening on "));
  const std::string history = historyPath(paths.state).string();
  const std::string before = contents(history);

  Lines second;
  EXPECT_EQ(serveGateway(paths, Options{0, std::nullopt, AskInTerminal{}}, world(second)), 1);
  EXPECT_EQ(second.err,
            std::vector<std::string>{history + " is in use; is another gateway running?"});
  // Not even the no-person line is printed: the refusal comes before a person is chosen.
  EXPECT_TRUE(second.out.empty());
  EXPECT_EQ(contents(history), before);
  // The first still serves.
  EXPECT_TRUE(
      controlRequest(controlSocketPath(paths.state).string(), "GET", "/control/status", ""));
}

TEST_F(Serve, ARejectedConfigurationStopsTheStartWithItsReason) {
  write(paths.config, "{\"port\": \"no\"}");
  Lines seen;
  EXPECT_EQ(serveGateway(paths, Options{0, std::nullopt, AskInTerminal{}}, world(seen)), 1);
  ASSERT_EQ(seen.err.size(), 1u);
  EXPECT_TRUE(seen.err[0].starts_with("Cannot use the configuration " + paths.config + ": "))
      << seen.err[0];
  EXPECT_TRUE(seen.out.empty());
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(controlSocketPath(paths.state))));
  const auto history = historyWhenFree();
  ASSERT_TRUE(history);
  // The rejected start is recorded all the same, with `rejected` where a good configuration gives
  // `loaded`.
  EXPECT_EQ(kindsOf(*history), (std::vector<std::size_t>{startedKind, rejected, probed}));
}

TEST_F(Serve, CompactionAtTheStartSaysHowFarItTookTheHistory) {
  Config config;
  // The rule drops refusals past their age; the two written below are old enough.
  config.cfgRetention.retentionRules[EventClass::Refusals] = After{1, Coarsening::Drop};
  write(paths.config, encodeConfigPretty(config));
  fs::create_directories(paths.state);
  const Origin site = *parseOrigin("https://old.test");
  write(historyPath(paths.state),
        encodeLines({RequestRefused{UtcTime{100, 0}, site, BackendLabel{"b"}},
                     RequestRefused{UtcTime{101, 0}, site, BackendLabel{"b"}}}));

  // Asked to stop before it starts: it goes through the start, then ends at once.
  stop.request_stop();
  Lines seen;
  EXPECT_EQ(
      serveGateway(paths, Options{0, std::nullopt, AskInTerminal{}}, world(seen, stop.get_token())),
      0);
  const auto history = historyWhenFree();
  ASSERT_TRUE(history);
  // Both old refusals must go: with 5 events left, the line has to read from 7 events to 5.
  const std::size_t after = history->size();
  ASSERT_FALSE(seen.out.empty());
  EXPECT_EQ(seen.out[0], "Compaction took the history from " + std::to_string(after + 2) +
                             " events to " + std::to_string(after) + ".");
  EXPECT_TRUE(seen.err.empty()) << ::testing::PrintToString(seen.err);

  // Nothing more to drop at the next start: no line.
  Lines again;
  EXPECT_EQ(serveGateway(paths, Options{0, std::nullopt, AskInTerminal{}},
                         world(again, stop.get_token())),
            0);
  ASSERT_FALSE(again.out.empty());
  EXPECT_EQ(again.out[0], noPersonText);
  for (const std::string &line : again.out)
    EXPECT_FALSE(line.starts_with("Compaction")) << line;
}

TEST_F(Serve, AControlSocketPathTooLongStopsBeforeAnythingListens) {
  // A Unix socket path holds at most 108 bytes on Linux, so a folder name of 120 characters alone
  // is too long.
  paths.state = (dir / std::string(120, 's')).string();
  Lines seen;
  EXPECT_EQ(serveGateway(paths, Options{0, std::nullopt, AskInTerminal{}}, world(seen)), 1);
  ASSERT_EQ(seen.err.size(), 1u);
  EXPECT_EQ(seen.err[0], controlSocketPathProblem(controlSocketPath(paths.state)).value_or(""));
  // The person is chosen before the path is checked, hence this one line and no listening line.
  EXPECT_EQ(seen.out, std::vector<std::string>{std::string(noPersonText)});
}

} // namespace
} // namespace gateway::cli
