#include "Posix/ServerOwner.hpp"

#include "../Fixtures/Loopback.hpp"
#include "../Fixtures/OtherUsersServer.hpp"

#include <gtest/gtest.h>

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

std::optional<uid_t> ownerOf(int socket) {
  const auto ends = connectionEnds(socket);
  return ends ? serverOwner(*ends) : std::nullopt;
}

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
    EXPECT_EQ(ownerOf(client), std::optional<uid_t>(testing::otherUsersUid))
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
    EXPECT_EQ(serverOwner(*ends), std::optional<uid_t>(testing::otherUsersUid))
        << c.listen << " " << c.server;
  }
}

TEST(ServerOwner, TellsOurOwnServerBeforeAndAfterItAccepts) {
  const test::LoopbackListener listener;
  ASSERT_GE(listener.fd, 0);
  sockaddr_in address = listener.address;
  const int client = connectTo("127.0.0.1", listener.port);
  ASSERT_GE(client, 0);
  EXPECT_EQ(ownerOf(client), std::optional<uid_t>(::geteuid()));
  const int served = listener.accept();
  EXPECT_EQ(ownerOf(client), std::optional<uid_t>(::geteuid()));
  // curl names a connection's ends as text: they read as the socket's own.
  sockaddr_in self{};
  socklen_t size = sizeof self;
  ::getsockname(client, reinterpret_cast<sockaddr *>(&self), &size);
  const auto ends =
      connectionEnds("127.0.0.1", ntohs(self.sin_port), "127.0.0.1", ntohs(address.sin_port));
  ASSERT_TRUE(ends);
  EXPECT_EQ(serverOwner(*ends), std::optional<uid_t>(::geteuid()));
  // A port that is bound but listens not is no server's.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sin_port = 0;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  size = sizeof address;
  ::getsockname(bound, reinterpret_cast<sockaddr *>(&address), &size);
  const auto nowhere = connectionEnds("127.0.0.1", 1, "127.0.0.1", ntohs(address.sin_port));
  ASSERT_TRUE(nowhere);
  EXPECT_EQ(serverOwner(*nowhere), std::nullopt);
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

TEST(LoginUsers, TheFirstLoginUidIsUidMinOfLoginDefs) {
  struct Case {
    const char *text;
    uid_t want;
  };
  for (const Case c : {
           Case{"", 1000},
           Case{"UID_MIN 500\n", 500},
           Case{"# UID_MIN 5\nUID_MAX 60000\n  UID_MIN\t\t 2000 \r\n", 2000},
           Case{"UID_MIN 500\nUID_MIN 600", 600}, // the last one counts
           Case{"SYS_UID_MIN 100\nUID_MINIMUM 5\n", 1000},
           Case{"UID_MIN many\n", 1000},
           Case{"UID_MIN\n", 1000},
           Case{"UID_MIN 99999999999\n", 1000},
       })
    EXPECT_EQ(firstLoginUid(c.text), c.want) << c.text;
}

TEST(LoginUsers, RootSystemAccountsAndOurOwnAreNoOtherPerson) {
  EXPECT_FALSE(anotherLoginUser(::geteuid()));
  EXPECT_FALSE(anotherLoginUser(0));
  EXPECT_FALSE(anotherLoginUser(1));
  if (::geteuid() != testing::otherUsersUid) {
    EXPECT_TRUE(anotherLoginUser(testing::otherUsersUid));
  }
}

} // namespace
} // namespace llm
