#include "Posix/SocketOwner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace llm {
namespace {

// A listener on a loopback address, any port, and the address that its clients connect to.
struct Listening {
  Listening(const char *host, const char *connectTo) {
    sockaddr_in6 six{};
    sockaddr_in four{};
    if (inet_pton(AF_INET6, host, &six.sin6_addr) == 1) {
      six.sin6_family = AF_INET6;
      fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int both = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
      bound = ::bind(fd, reinterpret_cast<sockaddr *>(&six), sizeof six) == 0;
    } else {
      four.sin_family = AF_INET;
      inet_pton(AF_INET, host, &four.sin_addr);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bound = ::bind(fd, reinterpret_cast<sockaddr *>(&four), sizeof four) == 0;
    }
    bound = bound && ::listen(fd, 8) == 0;
    sockaddr_storage self{};
    socklen_t size = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &size);
    const in_port_t port = self.ss_family == AF_INET6
                               ? reinterpret_cast<sockaddr_in6 &>(self).sin6_port
                               : reinterpret_cast<sockaddr_in &>(self).sin_port;
    if (inet_pton(AF_INET6, connectTo, &target6.sin6_addr) == 1) {
      target6.sin6_family = AF_INET6;
      target6.sin6_port = port;
      six6 = true;
    } else {
      target4.sin_family = AF_INET;
      target4.sin_port = port;
      inet_pton(AF_INET, connectTo, &target4.sin_addr);
    }
  }
  ~Listening() { ::close(fd); }

  // A client's connected socket, -1 when it cannot connect.
  int connectClient() const {
    const int client = ::socket(six6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int connected =
        six6 ? ::connect(client, reinterpret_cast<const sockaddr *>(&target6), sizeof target6)
             : ::connect(client, reinterpret_cast<const sockaddr *>(&target4), sizeof target4);
    if (connected != 0) {
      ::close(client);
      return -1;
    }
    return client;
  }
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

  int fd = -1;
  bool bound = false;
  bool six6 = false;
  sockaddr_in target4{};
  sockaddr_in6 target6{};
};

TEST(SocketOwnerTest, TellsTheOwnerOfEitherEndOfALoopbackConnection) {
  struct Case {
    const char *listen;
    const char *connect;
  };
  for (const Case &c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"::", "127.0.0.1"},
                        Case{"::", "::ffff:127.0.0.1"}}) {
    const Listening listening(c.listen, c.connect);
    if (!listening.bound && std::string(c.listen) != "127.0.0.1")
      continue; // no IPv6 here
    ASSERT_TRUE(listening.bound) << c.listen;
    const int client = listening.connectClient();
    ASSERT_GE(client, 0) << c.connect;
    const int served = listening.accept();
    EXPECT_EQ(peerOwner(served), std::optional<uid_t>(::geteuid())) << c.listen << " " << c.connect;
    EXPECT_EQ(peerOwner(client), std::optional<uid_t>(::geteuid())) << c.listen << " " << c.connect;
    ::close(client);
    ::close(served);
  }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(peerOwner(pair[0]), std::optional<uid_t>(::geteuid()));
  ::close(pair[0]);
  ::close(pair[1]);
}

// A peer that has closed its socket has no owner left to tell: the kernel would say root's.
// Nor has a socket that is not connected.
TEST(SocketOwnerTest, APeerGoneOrNoneHasNoOwner) {
  const Listening listening("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(listening.bound);
  const int client = listening.connectClient();
  ASSERT_GE(client, 0);
  ::close(client);
  const int served = listening.accept();
  EXPECT_EQ(peerOwner(served), std::nullopt);
  ::close(served);
  EXPECT_EQ(peerOwner(listening.fd), std::nullopt);
}

// Where netlink is refused (the tests run once more so), the owners come from /proc/net/tcp.
TEST(SocketOwnerTest, OwnersCanBeToldWithSocketDiagnosticsOrWithout) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  const char *preload = std::getenv("LD_PRELOAD");
  EXPECT_EQ(diag < 0, preload && std::strstr(preload, "no_netlink_shim"));
  if (diag >= 0)
    ::close(diag);
  EXPECT_TRUE(connectionOwnersCanBeTold());
}

TEST(SocketOwnerTest, TellsAnotherUsersClient) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  const Listening listening("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(listening.bound);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(hold[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(3);
    if (listening.connectClient() < 0)
      ::_exit(2);
    char byte;
    (void)::read(hold[0], &byte, 1); // until the parent has looked
    ::_exit(0);
  }
  ::close(hold[0]);
  const int served = listening.accept();
  EXPECT_EQ(peerOwner(served), std::optional<uid_t>(65534));
  ::close(served);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A local peer is in our network when its process is; one that has ended since it connected
// cannot be told, whatever process has its number now.
TEST(SocketOwnerTest, ALocalPeersNetworkIsItsProcesssWhileItLives) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto own = peerSocket(pair[0]);
  ASSERT_TRUE(own);
  EXPECT_EQ(peerNetwork(pair[0], *own), PeerNetwork::Own);
  ::close(pair[0]);
  ::close(pair[1]);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/tmp/mv-peer-" + std::to_string(::getpid());
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int served = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  const auto gone = peerSocket(served);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->pid, pid);
  EXPECT_EQ(peerNetwork(served, *gone), PeerNetwork::Unclear);
  PeerSocket unnamed = *gone;
  unnamed.pid = 0;
  EXPECT_EQ(peerNetwork(served, unnamed), PeerNetwork::Unclear);
  ::close(served);
  ::close(listening);
  ::unlink(path.c_str());

  const Listening loopback("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(loopback.bound);
  const int client = loopback.connectClient();
  const int tcpServed = loopback.accept();
  const auto tcp = peerSocket(tcpServed);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(peerNetwork(tcpServed, *tcp), PeerNetwork::Own);
  ::close(client);
  ::close(tcpServed);
}

} // namespace
} // namespace llm
