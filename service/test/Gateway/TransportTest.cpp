#include "Gateway/Transport.hpp"

#include "Gateway/PeerCheck.hpp"
#include "Gateway/Route.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gateway {
namespace {

namespace fs = std::filesystem;

// Answers with what it was given: method, segments, query, the Content-Length header, body.
http::Response echo(http::Request &request) {
  if (!request.segments.empty() && request.segments.back() == "fail")
    throw std::runtime_error("route failed");
  std::string seen = request.method;
  for (const auto &s : request.segments)
    seen += "/" + s;
  for (const auto &[name, value] : request.query)
    seen += " " + name + (value ? "=" + *value : "");
  seen += " length=" + std::string(request.header("content-length").value_or("none"));
  seen += " body=" + request.body;
  return http::Response{request.segments.size() == 2 ? 200 : 404,
                        std::nullopt,
                        {{"Content-Type", "application/json"}},
                        seen};
}

class TransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "transport-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    socketPath = root + "/state/control/gateway.sock";
  }
  void TearDown() override { fs::remove_all(root); }

  // Serves `echo` while `during` runs as the companion.
  std::expected<int, ServeControlFailure> serving(std::function<int()> during) {
    http::ServerOptions options;
    options.report = [](std::string_view) {};
    return serveControl<int>(
        socketPath, echo, controlPeerPolicy(runsOwnLook()),
        [during](std::stop_token) { return during(); }, {}, options);
  }

  std::string root;
  std::string socketPath;
};

TEST_F(TransportTest, InProcessRequestsDecodeTheTargetAsTheSocketDoes) {
  auto reply = localControlRequest(echo, "GET", "/control/log?origin=a%20b&text&limit=", "");
  EXPECT_EQ(reply, (ControlReply{200, "GET/control/log origin=a b text limit= length=none body="}));
  const std::string big(5000, 'x');
  EXPECT_EQ(localControlRequest(echo, "POST", "/control/check", big).body,
            "POST/control/check length=none body=" + big);
  EXPECT_EQ(localControlRequest(echo, "GET", "/control/status/", "").status, 404);
  EXPECT_THROW(localControlRequest(echo, "GET", "/control/fail", ""), std::runtime_error);
  // A value that routeRequestPath encoded arrives as it was given.
  const std::string target = routeRequestPath(Route::RouteLog, {{"origin", "a+b &=é"}});
  EXPECT_EQ(localControlRequest(echo, "GET", target, "").body,
            "GET/control/log origin=a+b &=é length=none body=");
}

TEST_F(TransportTest, TheClientReachesTheServedApplication) {
  auto served = serving([&] {
    struct stat folder {
    }, file{};
    EXPECT_EQ(::stat((root + "/state/control").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(::stat((root + "/state").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(::stat(socketPath.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    auto status = controlRequest(socketPath, "GET", "/control/status", "");
    EXPECT_EQ(status, (ControlReply{200, "GET/control/status length=none body="}));
    auto post = controlRequest(socketPath, "POST", "/control/reload", "");
    EXPECT_EQ(post->body, "POST/control/reload length=0 body=");
    auto withBody =
        controlRequest(socketPath, "POST", "/control/allow?x=%2B", "{\"origin\":\"é\"}");
    EXPECT_EQ(withBody->body, "POST/control/allow x=+ length=15 body={\"origin\":\"é\"}");
    auto missing = controlRequest(socketPath, "GET", "/control", "");
    EXPECT_EQ(missing->status, 404);
    // A route that throws is answered, and serving goes on.
    auto failedRoute = controlRequest(socketPath, "GET", "/control/fail", "");
    EXPECT_EQ(failedRoute->status, 500);
    // Calls at once, each on its own connection.
    std::vector<std::thread> callers;
    std::atomic<int> good = 0;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&] {
        if (controlRequest(socketPath, "GET", "/control/status", "").has_value())
          ++good;
      });
    for (auto &c : callers)
      c.join();
    EXPECT_EQ(good, 8);
    return 7;
  });
  ASSERT_TRUE(served.has_value()) << served.error().text;
  EXPECT_EQ(*served, 7);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  EXPECT_EQ(controlRequest(socketPath, "GET", "/control/status", "").error(),
            "No gateway is running at " + socketPath + ".");
}

TEST_F(TransportTest, NoGatewayIsOneSentence) {
  const std::string expected = "No gateway is running at " + socketPath + ".";
  EXPECT_EQ(controlRequest(socketPath, "GET", "/control/status", "").error(), expected);
  // A socket file that nobody listens on.
  fs::create_directories(fs::path(socketPath).parent_path());
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_EQ(controlRequest(socketPath, "GET", "/control/status", "").error(), expected);
  // That leftover is removed when a gateway serves there.
  auto served =
      serving([&] { return controlRequest(socketPath, "GET", "/control/status", "")->status; });
  EXPECT_EQ(served.value_or(0), 200);
}

// A hand-written peer: accepts one connection and sends the pieces given, each after its
// pause; then closes, or with `hold` keeps the connection until the client closes it (for ten
// seconds at most), and notes whether the client did.
struct FakePeer {
  using Pieces = std::vector<std::pair<std::string, std::chrono::milliseconds>>;
  FakePeer(const std::string &path, Pieces pieces, bool hold = false) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0)
      throw std::runtime_error("fake peer");
    thread = std::thread([this, pieces, hold] {
      const int c = ::accept(fd, nullptr, nullptr);
      char buffer[4096];
      (void)::recv(c, buffer, sizeof buffer, 0);
      for (const auto &[bytes, pause] : pieces) {
        std::this_thread::sleep_for(pause);
        (void)::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (hold) {
        timeval patience{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        clientClosed = ::recv(c, buffer, sizeof buffer, 0) == 0;
      }
      ::close(c);
    });
  }
  // The head, and the rest after a pause.
  FakePeer(const std::string &path, std::string head, std::string rest,
           std::chrono::milliseconds pause)
      : FakePeer(path, Pieces{{std::move(head), {}}, {std::move(rest), pause}}) {}
  ~FakePeer() {
    if (thread.joinable())
      thread.join();
    ::close(fd);
  }
  int fd;
  std::thread thread;
  std::atomic<bool> clientClosed = false;
};

TEST_F(TransportTest, TheClientReadsChunksAndTimesOnlyTheReplysStart) {
  fs::create_directories(fs::path(socketPath).parent_path());
  {
    FakePeer peer(socketPath, "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n",
                  "5;ext=1\r\n{\"err\r\n3\r\nor\"\r\n0\r\nTrailer: x\r\n\r\n",
                  std::chrono::milliseconds(300));
    // The body comes after the time-out; the head came within it.
    auto reply =
        controlRequest(socketPath, "GET", "/control/status", "", std::chrono::milliseconds(150));
    EXPECT_EQ(reply, (ControlReply{404, "{\"error\""}));
  }
  fs::remove(socketPath);
  {
    FakePeer peer(socketPath, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                  std::chrono::milliseconds(400));
    auto reply =
        controlRequest(socketPath, "GET", "/control/status", "", std::chrono::milliseconds(150));
    EXPECT_EQ(reply.error(), "No gateway is running at " + socketPath + ".");
  }
  fs::remove(socketPath);
  {
    FakePeer peer(socketPath, "not http at all\r\n\r\n", "", std::chrono::milliseconds(0));
    EXPECT_FALSE(controlRequest(socketPath, "GET", "/control/status", "").has_value());
  }
}

// A body of a stated length, however it comes: begun with the head, after a pause past the
// time-out, in many reads; the bytes after it are not the reply's, and a body cut short fails.
TEST_F(TransportTest, TheClientReadsABodyOfItsStatedLength) {
  fs::create_directories(fs::path(socketPath).parent_path());
  const std::string large(3 << 20, 'x');
  const std::string lengthOfLarge = std::to_string(large.size() + 2);
  const struct {
    std::string head, rest;
    std::chrono::milliseconds pause;
    std::optional<ControlReply> reply;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"a\"", ":[1,2]}",
       std::chrono::milliseconds(300), ControlReply{200, "{\"a\":[1,2]}"}},
      {"HTTP/1.1 422 Unprocessable Content\r\nContent-Length: 20\r\n\r\n",
       "abcdefghij0123456789 and more", std::chrono::milliseconds(0),
       ControlReply{422, "abcdefghij0123456789"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + lengthOfLarge + "\r\n\r\n[", large + "]",
       std::chrono::milliseconds(0), ControlReply{200, "[" + large + "]"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n1234", "5", std::chrono::milliseconds(0),
       std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n", "", std::chrono::milliseconds(0), std::nullopt},
  };
  for (const auto &c : cases) {
    fs::remove(socketPath);
    FakePeer peer(socketPath, c.head, c.rest, c.pause);
    const auto reply =
        controlRequest(socketPath, "GET", "/control/log", "", std::chrono::milliseconds(150));
    if (c.reply)
      EXPECT_EQ(reply, *c.reply) << c.head;
    else
      EXPECT_EQ(reply.error(), "No gateway is running at " + socketPath + ".") << c.head;
  }
}

// A reply split at any byte, its head and body of either kind, reads as the whole reply does.
TEST_F(TransportTest, AReplySplitAtAnyByteReadsAsTheWholeOne) {
  fs::create_directories(fs::path(socketPath).parent_path());
  const std::pair<std::string, ControlReply> replies[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"a\":[1,2]}",
       ControlReply{200, "{\"a\":[1,2]}"}},
      {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\n{\"err\r\n3\r\nor\"\r\n0\r\n\r\n",
       ControlReply{404, "{\"error\""}},
      // Interim answers come before the reply, which is the answer after them.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
       ControlReply{200, "{}"}},
  };
  for (const auto &[bytes, reply] : replies)
    for (std::size_t at = 0; at <= bytes.size(); ++at) {
      fs::remove(socketPath);
      FakePeer peer(socketPath, bytes.substr(0, at), bytes.substr(at),
                    std::chrono::milliseconds(1));
      EXPECT_EQ(controlRequest(socketPath, "GET", "/control/log", ""), reply) << at;
    }
}

// Interim answers are passed over for the reply after them, a bounded run of them; a switch of
// protocols is no interim answer, and is the reply.
TEST_F(TransportTest, TheReplyIsTheAnswerAfterInterimOnes) {
  fs::create_directories(fs::path(socketPath).parent_path());
  std::string interim;
  for (int i = 0; i < 16; ++i)
    interim += "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  const struct {
    std::string bytes;
    std::expected<ControlReply, std::string> reply;
  } cases[] = {
      {interim + ok, ControlReply{200, "{}"}},
      {interim + "HTTP/1.1 100 Continue\r\n\r\n" + ok,
       std::unexpected("No gateway is running at " + socketPath + ".")},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n" + ok, ControlReply{101, ""}},
  };
  for (const auto &c : cases) {
    fs::remove(socketPath);
    FakePeer peer(socketPath, c.bytes, "", std::chrono::milliseconds(0));
    EXPECT_EQ(controlRequest(socketPath, "GET", "/control/status", ""), c.reply) << c.bytes;
  }
}

// After the head, a peer that goes quiet is given up once the quiet passes its bound, whatever
// body it promised; one whose bytes keep coming is read to the end, however long that takes.
TEST_F(TransportTest, APeerQuietAfterItsHeadIsGivenUp) {
  fs::create_directories(fs::path(socketPath).parent_path());
  const auto quiet = std::chrono::milliseconds(300);
  const std::string noGateway = "No gateway is running at " + socketPath + ".";
  for (const std::string head : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"",
                                 "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n{}",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}",
                                 "HTTP/1.1 200 OK\r\n\r\n{}"}) {
    fs::remove(socketPath);
    FakePeer peer(socketPath, {{head, {}}}, true);
    EXPECT_EQ(controlRequest(socketPath, "GET", "/control/status", "", quiet, quiet).error(),
              noGateway)
        << head;
    peer.thread.join();
    EXPECT_TRUE(peer.clientClosed) << "the client waited for the peer: " << head;
  }
  // A length stated far past what comes: the bytes that came, then the end, fail at once.
  fs::remove(socketPath);
  {
    FakePeer peer(socketPath, {{"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n{}", {}}});
    EXPECT_EQ(controlRequest(socketPath, "GET", "/control/status", "").error(), noGateway);
  }
  // A body that comes a piece at a time for four times the quiet's bound.
  for (const bool chunked : {false, true}) {
    fs::remove(socketPath);
    FakePeer::Pieces pieces{{chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n",
                             {}}};
    for (int i = 0; i < 20; ++i)
      pieces.emplace_back(chunked ? "1\r\n" + std::to_string(i % 10) + "\r\n"
                                  : std::to_string(i % 10),
                          std::chrono::milliseconds(60));
    if (chunked)
      pieces.emplace_back("0\r\n\r\n", std::chrono::milliseconds(60));
    FakePeer peer(socketPath, pieces);
    EXPECT_EQ(controlRequest(socketPath, "GET", "/control/log", "", quiet, quiet),
              (ControlReply{200, "01234567890123456789"}))
        << chunked;
  }
}

// A gateway whose queue of waiting connections is full is busy, not gone: the client tries
// again until it is let in.
TEST_F(TransportTest, AFullQueueOfConnectionsIsWaitedFor) {
  fs::create_directories(fs::path(socketPath).parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  timeval patience{5, 0}; // the test's accepts give up rather than hang
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // Fill the queue with connections nobody has accepted yet.
  std::vector<int> waiting;
  for (;;) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      ::close(c);
      break;
    }
    waiting.push_back(c);
  }
  ASSERT_FALSE(waiting.empty());
  std::thread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t i = 0; i <= waiting.size(); ++i) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0)
        break;
      if (i < waiting.size()) { // the fillers: nothing to answer
        ::close(c);
        continue;
      }
      char buffer[4096];
      (void)::recv(c, buffer, sizeof buffer, 0);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  const auto reply = controlRequest(socketPath, "GET", "/control/status", "");
  server.join();
  for (const int c : waiting)
    ::close(c);
  ::close(listener);
  EXPECT_EQ(reply, (ControlReply{200, "{}"}));
}

TEST_F(TransportTest, ServingRefusesTooLongPathsAndWhatIsNotASocket) {
  // 103 bytes is served, 104 refused before anything is made.
  std::string base = root + "/";
  std::string fits = base + std::string(103 - base.size(), 'a');
  ASSERT_EQ(fits.size(), 103u);
  socketPath = fits;
  EXPECT_EQ(serving([] { return 1; }).value_or(0), 1);
  socketPath = root + "/new/" + std::string(104 - root.size() - 5, 'b');
  ASSERT_EQ(socketPath.size(), 104u);
  auto refused = serving([] { return 1; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ServeControlFailure::Kind::PathTooLong);
  EXPECT_EQ(refused.error().text,
            "The control socket path is too long for a socket address (103 bytes at most): " +
                socketPath + ". Set XDG_STATE_HOME to a shorter directory.");
  EXPECT_FALSE(fs::exists(root + "/new"));

  // A plain file or a folder at the path is left alone.
  socketPath = root + "/control/gateway.sock";
  fs::create_directories(root + "/control");
  std::ofstream(socketPath) << "keep";
  auto notSocket = serving([] { return 1; });
  ASSERT_FALSE(notSocket.has_value());
  EXPECT_NE(notSocket.error().text.find("it is not a socket"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(socketPath));
  fs::remove(socketPath);
  fs::create_directory(socketPath);
  EXPECT_FALSE(serving([] { return 1; }).has_value());
  EXPECT_TRUE(fs::is_directory(socketPath));
}

TEST_F(TransportTest, AFailingCompanionOrAStopEndsServingAndCleansUp) {
  auto thrown =
      serveControl<int>(socketPath, echo, controlPeerPolicy(runsOwnLook()),
                        [](std::stop_token) -> int { throw std::runtime_error("listener broke"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(),
            (ServeControlFailure{ServeControlFailure::Kind::Failed, "listener broke"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));

  std::stop_source stop;
  std::thread stopper([&] {
    while (!fs::exists(fs::symlink_status(socketPath)))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto stopped = serveControl<int>(
      socketPath, echo, controlPeerPolicy(runsOwnLook()),
      [](std::stop_token token) {
        while (!token.stop_requested())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
      },
      stop.get_token());
  stopper.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, ServeControlFailure::Kind::Interrupted);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
}

// The child's verdict: 0 the connection was closed unanswered, 1 it was answered, 2 it could
// not connect. Only system calls: the parent has threads.
int tryAsNobody(const std::string &path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      ::_exit(2);
    static const char request[] = "GET /control/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[64];
    ::_exit(::recv(fd, buffer, sizeof buffer, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(TransportTest, AnotherUserIsRefused) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(peerStanding(fds[0], runsOwnLook().get()), PeerStanding::Person);
  ::close(fds[0]);
  ::close(fds[1]);
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  auto served = serving([&] {
    // The owner-only folder keeps the other user out before the server is reached.
    EXPECT_EQ(tryAsNobody(socketPath), 2);
    // Opened up, the server itself refuses the peer, and still serves its own user.
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "/state").c_str(), 0755);
    ::chmod((root + "/state/control").c_str(), 0755);
    ::chmod(socketPath.c_str(), 0666);
    EXPECT_EQ(tryAsNobody(socketPath), 0);
    return controlRequest(socketPath, "GET", "/control/status", "")->status;
  });
  EXPECT_EQ(served.value_or(0), 200);
}

} // namespace
} // namespace gateway
