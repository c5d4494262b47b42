#include "Posix/ServerOwner.hpp"

#include "../Fixtures/Loopback.hpp"
#include "../Fixtures/OtherUsersServer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace llm {
namespace {

// A client's socket connected to the port at `address`, -1 when it cannot connect.
int connectTo(const char *address, int port) {
  sockaddr_in6 six{};
  sockaddr_in four{};
  int fd;
  int connected;
  if (::inet_pton(AF_INET6, address, &six.sin6_addr) == 1) {
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(static_cast<std::uint16_t>(port));
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected = ::connect(fd, reinterpret_cast<sockaddr *>(&six), sizeof six);
  } else {
    four.sin_family = AF_INET;
    four.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &four.sin_addr);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected = ::connect(fd, reinterpret_cast<sockaddr *>(&four), sizeof four);
  }
  if (connected != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool haveIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&six), sizeof six) == 0;
  ::close(fd);
  return bound;
}

ServerOwnerReading readingOf(int socket) {
  const auto ends = connectionEnds(socket);
  return ends ? serverOwner(*ends) : ServerOwnerReading{};
}

std::optional<uid_t> ownerOf(int socket) { return readingOf(socket).owner; }

// The owner is told while the server has not yet accepted the connection (the child never does
// before it is asked), on either family and through a listener of both; and once it has.
TEST(ServerOwner, TellsWhoRunsALoopbackServerBeforeItAccepts) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a server as another user";
  struct Case {
    const char *listen, *connect;
  };
  for (const Case c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"::", "127.0.0.1"},
                       Case{"::", "::1"}}) {
    if (std::string(c.listen) != "127.0.0.1" && !haveIpv6Loopback())
      continue;
    testing::OtherUsersServer server(c.listen);
    ASSERT_NE(server.port(), 0) << c.listen;
    const int client = connectTo(c.connect, server.port());
    ASSERT_GE(client, 0) << c.connect;
    EXPECT_EQ(ownerOf(client), std::optional<uid_t>(testing::otherLoginUid))
        << c.listen << " " << c.connect;
    ::close(client);
  }
}

// Before the server's end of a connection is in the kernel's tables, its listener is the one
// asked: a connection from a port that nothing holds finds only that, on either family, through a
// listener of both, and by a mapped address.
TEST(ServerOwner, TellsWhoListensWhereTheConnectionIsNotYetSeen) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a server as another user";
  struct Case {
    const char *listen, *self, *server;
  };
  for (const Case c : {Case{"127.0.0.1", "127.0.0.1", "127.0.0.1"}, Case{"::1", "::1", "::1"},
                       Case{"::", "127.0.0.1", "127.0.0.1"}, Case{"::", "::1", "::1"},
                       Case{"::", "::ffff:127.0.0.1", "::ffff:127.0.0.1"}}) {
    if (std::string(c.listen) != "127.0.0.1" && !haveIpv6Loopback())
      continue;
    testing::OtherUsersServer server(c.listen);
    ASSERT_NE(server.port(), 0) << c.listen;
    const auto ends = connectionEnds(c.self, 1, c.server, server.port());
    ASSERT_TRUE(ends) << c.server;
    EXPECT_EQ(serverOwner(*ends).owner, std::optional<uid_t>(testing::otherLoginUid))
        << c.listen << " " << c.server;
  }
}

// A socket listening on a loopback port that `user` owns: a socket is its maker's file system
// user's, which is set for this thread alone while it is made.
int listenerOf(uid_t user) {
  const uid_t self = ::geteuid();
  ::setfsuid(user);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(self);
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 &&
      (::bind(fd, reinterpret_cast<sockaddr *>(&four), sizeof four) != 0 || ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A worker of another user that takes one connection from `listener` and holds it until it is
// ended.
class Acceptor {
public:
  Acceptor(int listener, uid_t user) {
    int took[2];
    if (::pipe2(took, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold_[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
        ::_exit(3);
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0 || ::write(took[1], "y", 1) != 1)
        ::_exit(4);
      char byte;
      while (::read(hold_[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(took[1]);
    ::close(hold_[0]);
    char byte;
    accepted_ = pid_ > 0 && ::read(took[0], &byte, 1) == 1;
    ::close(took[0]);
  }
  ~Acceptor() {
    ::close(hold_[1]);
    if (pid_ > 0)
      ::waitpid(pid_, nullptr, 0);
  }
  Acceptor(const Acceptor &) = delete;
  Acceptor &operator=(const Acceptor &) = delete;
  bool accepted() const { return accepted_; }

private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  bool accepted_ = false;
};

// Another person's server is refused whether its listener or the socket that took the connection
// is theirs, at once where the listener is; one that root starts with its workers as nobody, or
// that nobody runs, is not: no person runs it. Until a worker takes the connection, it waits to
// be taken, and root's listener alone tells nothing of who will.
TEST(ServerOwner, TheListenerAndTheSocketThatTookTheConnectionBothCount) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a server as other users";
  constexpr uid_t root = 0, nobody = testing::nobodyUid, person = testing::otherLoginUid;
  struct Case {
    uid_t listener, acceptor;
    bool untaken, refusedOnceWaited, refusedAfter;
  };
  for (const Case c :
       {Case{root, nobody, true, true, false}, Case{nobody, nobody, true, false, false},
        Case{person, person, false, true, true}, Case{person, root, false, true, true},
        Case{person, nobody, false, true, true}, Case{root, person, true, true, true}}) {
    SCOPED_TRACE("listener " + std::to_string(c.listener) + ", acceptor " +
                 std::to_string(c.acceptor));
    const int listener = listenerOf(c.listener);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    const int client = connectTo("127.0.0.1", ntohs(address.sin_port));
    ASSERT_GE(client, 0);
    const auto refused = [](std::optional<uid_t> owner) {
      return !owner || anotherLoginUser(*owner);
    };
    const auto before = readingOf(client);
    EXPECT_EQ(before.untaken, c.untaken) << "before it is accepted";
    EXPECT_EQ(refused(ownerOnceWaited(before)), c.refusedOnceWaited) << "before it is accepted";
    {
      const Acceptor worker(listener, c.acceptor);
      ASSERT_TRUE(worker.accepted());
      const auto after = readingOf(client);
      EXPECT_FALSE(after.untaken) << "once it is accepted";
      EXPECT_EQ(refused(after.owner), c.refusedAfter) << "once it is accepted";
      EXPECT_EQ(ownerOnceWaited(after), after.owner);
    }
    ::close(client);
    ::close(listener);
  }
}

TEST(ServerOwner, TellsOurOwnServerBeforeAndAfterItAccepts) {
  const test::LoopbackListener listener;
  ASSERT_GE(listener.fd, 0);
  sockaddr_in address = listener.address;
  const int client = connectTo("127.0.0.1", listener.port);
  ASSERT_GE(client, 0);
  EXPECT_EQ(ownerOf(client), std::optional<uid_t>(::geteuid()));
  EXPECT_TRUE(readingOf(client).untaken);
  const int served = listener.accept();
  EXPECT_EQ(ownerOf(client), std::optional<uid_t>(::geteuid()));
  EXPECT_FALSE(readingOf(client).untaken);
  // curl names a connection's ends as text: they read as the socket's own.
  sockaddr_in self{};
  socklen_t size = sizeof self;
  ::getsockname(client, reinterpret_cast<sockaddr *>(&self), &size);
  const auto ends =
      connectionEnds("127.0.0.1", ntohs(self.sin_port), "127.0.0.1", ntohs(address.sin_port));
  ASSERT_TRUE(ends);
  EXPECT_EQ(serverOwner(*ends).owner, std::optional<uid_t>(::geteuid()));
  // A port that is bound but listens not is no server's.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sin_port = 0;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  size = sizeof address;
  ::getsockname(bound, reinterpret_cast<sockaddr *>(&address), &size);
  const auto nowhere = connectionEnds("127.0.0.1", 1, "127.0.0.1", ntohs(address.sin_port));
  ASSERT_TRUE(nowhere);
  EXPECT_EQ(serverOwner(*nowhere).owner, std::nullopt);
  ::close(bound);
  ::close(served);
  ::close(client);
}

TEST(ServerOwner, OnlyALoopbackServerIsLookedFor) {
  struct Case {
    const char *self, *server;
    bool loopback;
  };
  for (const Case c : {Case{"127.0.0.1", "127.0.0.1", true}, Case{"127.0.0.1", "127.5.6.7", true},
                       Case{"::1", "::1", true}, Case{"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
                       Case{"10.0.0.2", "10.0.0.1", false}, Case{"::", "::ffff:10.0.0.1", false},
                       Case{"fe80::1", "2001:db8::1", false}}) {
    const auto ends = connectionEnds(c.self, 40000, c.server, 8080);
    ASSERT_TRUE(ends) << c.server;
    EXPECT_EQ(reachesLoopback(*ends), c.loopback) << c.server;
  }
  EXPECT_FALSE(connectionEnds("127.0.0.1", 1, "::1", 2)) << "two families";
  EXPECT_FALSE(connectionEnds("/run/socket", 0, "/run/socket", 0)) << "a local socket's path";
  EXPECT_FALSE(connectionEnds("127.0.0.1", 1, "127.0.0.1", 65536));
}

TEST(LoginUsers, TheRangeIsUidMinToUidMaxOfLoginDefs) {
  struct Case {
    const char *text;
    LoginUids want;
  };
  for (const Case c : {
           Case{"", {1000, 60000}}, Case{"UID_MIN 500\n", {500, 60000}},
           Case{"# UID_MIN 5\nUID_MAX 30000\n  UID_MIN\t\t 2000 \r\n", {2000, 30000}},
           Case{"UID_MIN 500\nUID_MIN 600\nUID_MAX 7000\nUID_MAX 8000", {600, 8000}}, // the last
           Case{"SYS_UID_MIN 100\nUID_MINIMUM 5\nSYS_UID_MAX 999\n", {1000, 60000}},
           Case{"UID_MIN many\nUID_MAX\n", {1000, 60000}},
           Case{"UID_MIN 99999999999\nUID_MAX 4294967295\n", {1000, 60000}},
           Case{"UID_MIN 5000\nUID_MAX 4000\n", {1000, 60000}}, // no range
       })
    EXPECT_EQ(loginUids(c.text), c.want) << c.text;
}

TEST(LoginUsers, OnlyAnotherPersonsAccountIsALoginUser) {
  std::string text;
  if (FILE *file = std::fopen("/etc/login.defs", "r")) {
    char piece[4096];
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, file)) > 0;)
      text.append(piece, got);
    std::fclose(file);
  }
  const LoginUids people = loginUids(text);
  const uid_t self = ::geteuid();
  EXPECT_FALSE(anotherLoginUser(self));
  for (const uid_t never : {0U, 1U, people.first - 1, people.last + 1, 65534U, 61184U, 65519U})
    EXPECT_FALSE(anotherLoginUser(never)) << never;
  for (const uid_t person : {people.first, people.last})
    if (person != self && person != 65534 && (person < 61184 || person > 65519)) {
      EXPECT_TRUE(anotherLoginUser(person)) << person;
    }
}

} // namespace
} // namespace llm
