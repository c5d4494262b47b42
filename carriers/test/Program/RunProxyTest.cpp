// A run's proxy, spoken to on its socket as the starter's relay would: which hosts it reaches,
// what the person's own proxy (a stand-in here) is handed, and how a run that opens too much, or
// sends too little, is held to its share while other runs go on.

#include "Program/RunProxy.hpp"
#include "Posix/Fd.hpp"
#include "Posix/Relay.hpp"

#include "../Fixtures/RawServer.hpp"
#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {
namespace {

using namespace std::chrono_literals;

Address numeric(const std::string &text) {
  Address address;
  if (text.find(':') == std::string::npos) {
    auto &in = reinterpret_cast<sockaddr_in &>(address.storage);
    in.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &in.sin_addr), 1) << text;
    address.length = sizeof in;
  } else {
    auto &in = reinterpret_cast<sockaddr_in6 &>(address.storage);
    in.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &in.sin6_addr), 1) << text;
    address.length = sizeof in;
  }
  return address;
}

// Names under .test are the stand-in's: some outside, some this machine's, one that takes as
// long as the test says; any other name is the system's (numbers, /etc/hosts).
struct StandInNames {
  std::shared_future<void> slow;
  std::expected<std::vector<Address>, std::string> operator()(const std::string &host) const {
    static const std::map<std::string, std::vector<std::string>> names{
        {"outside.test", {"2001:db8::7", "203.0.113.7"}},
        {"other.test", {"198.51.100.3"}},
        {"loopback.test", {"127.0.0.1"}},
        {"mapped.test", {"::ffff:127.0.0.1"}},
        {"mixed.test", {"203.0.113.8", "127.0.0.1"}},
        {"slow.test", {"203.0.113.9"}},
        {"api.agent.test", {"203.0.113.20"}},
        // Outside, and refused at once by the system (a TCP connect to a multicast address).
        {"direct.test", {"224.0.0.7"}}};
    if (host == "slow.test" && slow.valid())
      slow.wait_for(30s);
    if (const auto found = names.find(host); found != names.end()) {
      std::vector<Address> addresses;
      for (const auto &text : found->second)
        addresses.push_back(numeric(text));
      return addresses;
    }
    if (host.ends_with(".test"))
      return std::unexpected(host + " could not be resolved (Name or service not known)");
    return resolveHost(host);
  }
};

// What each connection of a stand-in carried, once it ended.
class Ended {
public:
  std::vector<std::string> ended() {
    const std::lock_guard hold(mutex_);
    return ended_;
  }
  std::vector<std::string> ended(std::size_t count) {
    std::unique_lock hold(mutex_);
    changed_.wait_for(hold, 20s, [&] { return ended_.size() >= count; });
    return ended_;
  }

protected:
  void end(std::string data) {
    const std::lock_guard hold(mutex_);
    ended_.push_back(std::move(data));
    changed_.notify_all();
  }
  std::mutex mutex_;

private:
  std::condition_variable changed_;
  std::vector<std::string> ended_;
};

// The person's own proxy: it records what it is asked, opens every tunnel and echoes through it,
// and answers every plain request "ok" while keeping its connection open, as a server that
// ignores "Connection: close" would.
class StandInProxy : public Ended {
public:
  std::vector<std::string> heads() {
    const std::lock_guard hold(mutex_);
    return heads_;
  }
  unsigned port() const { return static_cast<unsigned>(server_.port()); }

private:
  void serve(int connection) {
    std::string data;
    if (!server_.head(connection, data))
      return;
    const std::string line = data.substr(0, data.find("\r\n"));
    {
      const std::lock_guard hold(mutex_);
      heads_.push_back(data.substr(0, data.find("\r\n\r\n") + 4));
    }
    if (line.starts_with("CONNECT ")) {
      testing::RawServer::send(connection, "HTTP/1.1 200 OK\r\n\r\n");
      for (std::string echo; server_.more(connection, echo); echo.clear())
        testing::RawServer::send(connection, echo);
    } else {
      testing::RawServer::send(connection, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      while (server_.more(connection, data)) {
      }
    }
    end(std::move(data));
  }

  std::vector<std::string> heads_;
  testing::RawServer server_{[this](int connection) { serve(connection); }};
};

// A next hop that answers nothing and records what each connection carried once it ended.
class RecordingHop : public Ended {
public:
  std::string got() {
    const std::lock_guard hold(mutex_);
    return got_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

private:
  void serve(int connection) {
    std::string data;
    while (server_.more(connection, data)) {
      const std::lock_guard hold(mutex_);
      got_ = data;
    }
    end(std::move(data));
  }
  std::string got_;
  testing::RawServer server_{[this](int connection) { serve(connection); }};
};

// A connection to a run's proxy, as the starter makes it.
struct Client {
  explicit Client(const std::string &folder) : fd(connectUnix(folder + "/proxy")) {
    EXPECT_TRUE(fd) << std::strerror(errno);
    const timeval limit{20, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(std::string_view bytes) const { testing::RawServer::send(fd.get(), bytes); }
  // What comes until the head's end, or until the connection ends.
  std::string head() const {
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n") && ::read(fd.get(), &c, 1) == 1)
      got.push_back(c);
    return got;
  }
  std::string all() const {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
  Fd fd;
};

std::string statusOf(const std::string &reply) { return reply.substr(0, reply.find("\r\n")); }
std::string bodyOf(const std::string &reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

class RunProxyTest : public ::testing::Test {
protected:
  // A run granted Web, unless the test gives its own reach.
  std::shared_ptr<RunProxy> start(const test::TempFolder &folder, RunProxyPlan plan,
                                  std::optional<RunReach> reach = RunReach{true, {}}) {
    if (reach)
      plan.reach = std::move(*reach);
    if (!plan.resolve)
      plan.resolve = StandInNames{};
    auto proxy = startRunProxy(folder.path().string(), std::move(plan));
    EXPECT_TRUE(proxy) << (proxy ? "" : proxy.error().ioDetail);
    return proxy ? *proxy : nullptr;
  }
  std::string upstreamUrl() const {
    return "http://agent:s%40cret@127.0.0.1:" + std::to_string(upstream_.port());
  }

  StandInProxy upstream_;
  // A port forwarded to the run: it answers what first comes.
  testing::RawServer forwarded_{[](int connection) {
    char first[4096];
    if (::read(connection, first, sizeof first) > 0)
      testing::RawServer::send(connection, "forwarded here\n");
  }};
  testing::RawServer gateway_{[](int) {}};
  test::TempFolder folder_{"run-proxy"};
};

TEST_F(RunProxyTest, ThisMachineIsReachedOnlyOnAForwardedPortAndOutsideHostsAtTheirCheckedAddress) {
  const auto forwarded = static_cast<unsigned>(forwarded_.port());
  const auto gateway = static_cast<unsigned>(gateway_.port());
  auto proxy = start(folder_, RunProxyPlan{{forwarded, gateway}, upstreamUrl(), {gateway}});
  ASSERT_TRUE(proxy);

  struct Case {
    std::string authority;
    std::string status;
    std::string handed; // what the person's proxy is asked to CONNECT to
  };
  std::vector<Case> cases{
      {"127.1:8080", "403 Forbidden", ""},
      {"0x7f000001:8080", "403 Forbidden", ""},
      {"[::ffff:7f00:1]:8080", "403 Forbidden", ""},
      {"[::1]:8080", "403 Forbidden", ""},
      {"[::127.0.0.1]:8080", "403 Forbidden", ""},
      {"localhost:8080", "403 Forbidden", ""},
      {"0.0.0.0:8080", "403 Forbidden", ""},
      {"[::]:8080", "403 Forbidden", ""},
      {"169.254.169.254:80", "403 Forbidden", ""},
      {"[fe80::1]:80", "403 Forbidden", ""},
      {"loopback.test:8080", "403 Forbidden", ""},
      {"mapped.test:8080", "403 Forbidden", ""},
      {"mixed.test:443", "403 Forbidden", ""},
      // The gateway's port, even where it was forwarded, and even through the person's proxy.
      {"127.0.0.1:" + std::to_string(gateway), "403 Forbidden", ""},
      {"localhost:" + std::to_string(gateway), "403 Forbidden", ""},
      {"nowhere.test:443", "502 Bad Gateway", ""},
      {"localhost:" + std::to_string(forwarded), "200 Connection established", ""},
      {"outside.test:443", "200 Connection established", "203.0.113.7:443"},
      {"198.51.100.9:8443", "200 Connection established", "198.51.100.9:8443"},
      {"[2001:db8::9]:443", "200 Connection established", "[2001:db8::9]:443"},
  };
  // Every address of this machine's own, and every name that /etc/hosts gives to loopback.
  for (const auto &own : interfaceAddresses())
    cases.push_back({(own.find(':') != std::string::npos ? "[" + own + "]" : own) + ":8080",
                     "403 Forbidden", ""});
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream words(line);
    std::string address, name;
    if (words >> address && (address.starts_with("127.") || address == "::1"))
      while (words >> name && !name.starts_with('#'))
        cases.push_back({name + ":8080", "403 Forbidden", ""});
  }

  std::size_t handedCount = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.authority);
    const Client client(folder_.path().string());
    client.send("CONNECT " + c.authority + " HTTP/1.1\r\nHost: " + c.authority + "\r\n\r\n");
    if (c.status.starts_with("200")) {
      EXPECT_EQ(client.head(), "HTTP/1.1 200 Connection established\r\n\r\n");
      client.send("ping");
      char back[4] = {};
      if (!c.handed.empty()) {
        ASSERT_EQ(::read(client.fd.get(), back, 4), 4);
        EXPECT_EQ(std::string_view(back, 4), "ping");
        ++handedCount;
        const auto heads = upstream_.heads();
        ASSERT_EQ(heads.size(), handedCount);
        EXPECT_EQ(heads.back(), "CONNECT " + c.handed + " HTTP/1.1\r\nHost: " + c.handed +
                                    "\r\nProxy-Authorization: Basic YWdlbnQ6c0BjcmV0\r\n\r\n");
      } else {
        EXPECT_EQ(client.all(), "forwarded here\n");
      }
      continue;
    }
    const std::string reply = client.all();
    EXPECT_EQ(statusOf(reply), "HTTP/1.1 " + c.status);
    if (c.status.starts_with("403")) {
      const std::string host = c.authority.substr(0, c.authority.rfind(':'));
      EXPECT_EQ(bodyOf(reply),
                "a run reaches no port of this machine but those forwarded to it, and " +
                    (host.starts_with('[') ? host.substr(1, host.size() - 2) : host) +
                    c.authority.substr(c.authority.rfind(':')) + " is not one\n");
    } else {
      EXPECT_EQ(bodyOf(reply), "nowhere.test could not be resolved (Name or service not known)\n");
    }
  }
  // Nothing that was refused reached the person's proxy.
  EXPECT_EQ(upstream_.heads().size(), handedCount);
}

TEST(NamedDirect, ThePersonsNoProxyNamesHostsTheirPortsAndBlocksOfAddresses) {
  struct Case {
    std::string_view list, host;
    unsigned port;
    bool direct;
  };
  const Case cases[] = {
      {"", "example.com", 443, false},
      {" , ,", "example.com", 443, false},
      {"*", "example.com", 443, true},
      {"intranet, *", "example.com", 443, true},
      {"example.com", "example.com", 443, true},
      {"Example.COM", "api.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {"*.example.com", "a.b.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil.test", 443, false},
      {"intranet ,\texample.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"example.com:notaport", "example.com", 443, false},
      {"192.0.2.1", "192.0.2.1", 80, true},
      {"192.0.2.1", "192.0.2.10", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"10.128.0.0/9", "10.127.0.1", 80, false},
      // A name is not matched by the addresses that it may have.
      {"10.0.0.0/8", "ten.test", 80, false},
      {"fd00::/8", "fd12:3456::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"fd00::1", "fd00::1", 80, true},
      {"[fd00::1]:8080", "fd00::1", 8080, true},
      {"[fd00::1]:8080", "fd00::1", 80, false},
      {"10.0.0.0/8", "fd00::1", 80, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(namedDirect(c.list, c.host, c.port), c.direct)
        << "\"" << c.list << "\" for " << c.host << ":" << c.port;
}

TEST_F(RunProxyTest, AHostThatThePersonsNoProxyNamesIsReachedDirectlyYetNeverThisMachine) {
  const auto gateway = static_cast<unsigned>(gateway_.port());
  RunProxyPlan plan{{gateway}, upstreamUrl(), {gateway}};
  plan.noProxy = "direct.test, 224.0.0.0/4, loopback.test, localhost, *.other.test";
  auto proxy = start(folder_, std::move(plan));
  ASSERT_TRUE(proxy);
  struct Case {
    std::string head, reply;
  };
  const std::string forbidden = "HTTP/1.1 403 Forbidden";
  const std::vector<Case> cases{
      {"CONNECT direct.test:443 HTTP/1.1\r\n\r\n", "direct.test:443 could not be reached.\n"},
      {"GET http://224.0.0.9/ HTTP/1.1\r\nHost: 224.0.0.9\r\n\r\n",
       "224.0.0.9:80 could not be reached.\n"},
      {"CONNECT loopback.test:8080 HTTP/1.1\r\n\r\n", forbidden},
      {"CONNECT localhost:" + std::to_string(gateway) + " HTTP/1.1\r\n\r\n", forbidden},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.head);
    const Client client(folder_.path().string());
    client.send(c.head);
    const std::string reply = client.all();
    if (c.reply == forbidden) {
      EXPECT_EQ(statusOf(reply), forbidden);
    } else {
      EXPECT_EQ(statusOf(reply), "HTTP/1.1 502 Bad Gateway");
      EXPECT_EQ(bodyOf(reply), c.reply);
    }
  }
  // None went through the person's proxy; a host that the list does not name still does.
  EXPECT_EQ(upstream_.heads().size(), 0u);
  const Client client(folder_.path().string());
  client.send("CONNECT outside.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.head(), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_EQ(upstream_.heads().size(), 1u);
  EXPECT_TRUE(upstream_.heads().front().starts_with("CONNECT 203.0.113.7:443 "));
}

TEST_F(RunProxyTest, APlainRequestGoesToItsOwnHostAloneAndNothingAfterItRidesAlong) {
  auto proxy = start(folder_, RunProxyPlan{{}, upstreamUrl(), {}});
  ASSERT_TRUE(proxy);
  const std::string next = "GET http://other.test/ HTTP/1.1\r\nHost: other.test\r\n\r\n";
  struct Case {
    std::string name, framing, body;
    std::string passed; // the framing that goes on, where it is not the agent's
  };
  const std::string chunks = "4;x=y\r\nping\r\n2\r\n!!\r\n0\r\nTail: 1\r\n\r\n";
  const std::vector<Case> cases{{"a length", "Content-Length: 4\r\n", "ping", ""},
                                {"chunks", "Transfer-Encoding: chunked\r\n", chunks, ""},
                                {"chunks and a length",
                                 "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", chunks,
                                 "Transfer-Encoding: chunked\r\n"},
                                {"no body", "", "", ""}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.name);
    {
      const Client client(folder_.path().string());
      // The agent keeps its connection, sends its credentials for this proxy, and its next
      // request (to another host) at once.
      client.send("POST http://outside.test/ask?q=1#here HTTP/1.1\r\nHost: outside.test\r\n"
                  "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
                  "Proxy-Authorization: Basic YWdlbnQ=\r\nAccept: */*\r\n" +
                  c.framing + "\r\n" + c.body + next);
      EXPECT_EQ(client.head(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
    }
    // The agent let its connection go; the person's proxy got one request, whole, and no more.
    const auto ended = upstream_.ended(i + 1);
    ASSERT_EQ(ended.size(), i + 1);
    EXPECT_EQ(ended.back(), "POST http://203.0.113.7:80/ask?q=1 HTTP/1.1\r\nHost: outside.test\r\n"
                            "Accept: */*\r\n" +
                                (c.passed.empty() ? c.framing : c.passed) +
                                "Proxy-Authorization: Basic YWdlbnQ6c0BjcmV0\r\n"
                                "Connection: close\r\n\r\n" +
                                c.body);
  }

  // A forwarded port of this machine is reached directly, never through the person's proxy.
  test::TempFolder directFolder{"run-proxy"};
  const auto port = std::to_string(forwarded_.port());
  auto direct = start(directFolder,
                      RunProxyPlan{{static_cast<unsigned>(forwarded_.port())}, upstreamUrl(), {}});
  const Client client(directFolder.path().string());
  client.send("GET http://localhost:" + port + "/ HTTP/1.1\r\nHost: localhost:" + port +
              "\r\n\r\n");
  EXPECT_EQ(client.all(), "forwarded here\n");
  EXPECT_EQ(upstream_.heads().size(), cases.size());

  // The Host that goes on names the target's authority, whatever the agent's named.
  {
    const Client elsewhere(folder_.path().string());
    elsewhere.send("GET http://outside.test:8080/ HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n");
    EXPECT_EQ(statusOf(elsewhere.head()), "HTTP/1.1 200 OK");
  }
  const auto ended = upstream_.ended(cases.size() + 1);
  ASSERT_EQ(ended.size(), cases.size() + 1);
  EXPECT_EQ(ended.back(),
            "GET http://203.0.113.7:8080/ HTTP/1.1\r\nHost: outside.test:8080\r\n"
            "Proxy-Authorization: Basic YWdlbnQ6c0BjcmV0\r\nConnection: close\r\n\r\n");
}

// A head whose body the person's proxy could frame otherwise than the run's proxy does would let
// the rest of the body through as a request of its own, to any host that proxy reaches (this
// machine's too): such a head goes nowhere.
TEST_F(RunProxyTest, AHeadThatCouldBeReadTwoWaysGoesNowhere) {
  auto proxy = start(folder_, RunProxyPlan{{}, upstreamUrl(), {}});
  ASSERT_TRUE(proxy);
  const std::string inner = "GET http://127.0.0.1:7878/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked = std::to_string(inner.size()) + "\r\n" + inner + "\r\n0\r\n\r\n";
  struct Case {
    std::string name, headers, body;
  };
  const std::vector<Case> cases{
      {"a line folded", "Accept: */*\r\n Transfer-Encoding: chunked\r\n", chunked},
      {"a tab folded", "Accept: */*\r\n\tTransfer-Encoding: chunked\r\n", chunked},
      {"a space before the colon", "Transfer-Encoding : chunked\r\n", chunked},
      {"a bare line feed",
       "Accept: */*\nTransfer-Encoding: chunked\r\nContent-Length: " +
           std::to_string(inner.size() + 5) + "\r\n",
       "0\r\n\r\n" + inner},
      {"a bare carriage return",
       "Accept: */*\rTransfer-Encoding: chunked\r\nContent-Length: " +
           std::to_string(inner.size() + 5) + "\r\n",
       "0\r\n\r\n" + inner},
      {"a NUL", std::string("Accept: a\0b\r\nContent-Length: 0\r\n", 32), ""},
      {"no name", ": x\r\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Client client(folder_.path().string());
    client.send("POST http://outside.test/ HTTP/1.1\r\nHost: outside.test\r\n" + c.headers +
                "\r\n" + c.body);
    const std::string reply = client.all();
    EXPECT_EQ(statusOf(reply), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(bodyOf(reply), "The request's head does not tell where its body ends.\n");
  }
  EXPECT_EQ(upstream_.heads().size(), 0u);
}

TEST_F(RunProxyTest, ARunAtItsCapIsRefusedAStalledHeadIsClosedAndAnotherRunGoesOn) {
  RunProxyPlan capped;
  capped.limits.connections = 4;
  capped.limits.headDeadline = 60s;
  auto proxy = start(folder_, std::move(capped));
  test::TempFolder otherFolder{"run-proxy"};
  RunProxyPlan hasty;
  hasty.limits.headDeadline = 1s;
  auto other = start(otherFolder, std::move(hasty));
  ASSERT_TRUE(proxy && other);

  std::vector<Client> idle;
  for (int i = 0; i < 4; ++i)
    idle.emplace_back(folder_.path().string());
  idle.back().send("CONNECT outside.te"); // a head begun, never ended
  const auto refused = Client(folder_.path().string()).all();
  EXPECT_EQ(statusOf(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(bodyOf(refused), "This run has 4 connections open through its proxy, as many as a run "
                             "may; one must end before another is made.\n");

  // The other run's proxy answers meanwhile, and closes a head that stalls at its deadline.
  const Client elsewhere(otherFolder.path().string());
  elsewhere.send("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusOf(elsewhere.all()), "HTTP/1.1 403 Forbidden");
  const Client stalled(otherFolder.path().string());
  stalled.send("CONNECT outside.test:443 HTTP/1.1\r\n");
  const auto late = stalled.all();
  EXPECT_EQ(statusOf(late), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(bodyOf(late), "The request's head did not come whole within 1 second.\n");

  // Once one of its connections ends, the capped run connects again.
  idle.pop_back();
  const Client again(folder_.path().string());
  again.send("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusOf(again.all()), "HTTP/1.1 403 Forbidden");
}

TEST_F(RunProxyTest, ASlowNameHoldsUpNoOtherConnection) {
  std::promise<void> release;
  RunProxyPlan plan{{}, upstreamUrl(), {}};
  plan.resolve = StandInNames{release.get_future().share()};
  auto proxy = start(folder_, std::move(plan));
  ASSERT_TRUE(proxy);

  const Client slow(folder_.path().string());
  slow.send("CONNECT slow.test:443 HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    const Client quick(folder_.path().string());
    quick.send("CONNECT outside.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(quick.head(), "HTTP/1.1 200 Connection established\r\n\r\n");
  }
  release.set_value();
  EXPECT_EQ(slow.head(), "HTTP/1.1 200 Connection established\r\n\r\n");
}

TEST_F(RunProxyTest, OutOfDescriptorsItStopsAcceptingForAWhileRatherThanSpin) {
  auto proxy = start(folder_, RunProxyPlan{});
  ASSERT_TRUE(proxy);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // Every descriptor taken but one, which the client's socket takes: the proxy's accept fails.
  // The limit leaves room above the highest one open, so that one filler at least is made
  // whether or not the table below it has gaps.
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0)
      highest = fd;
  rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(highest + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> fillers;
  while (Fd filler{::open("/dev/null", O_RDONLY | O_CLOEXEC)})
    fillers.push_back(std::move(filler));
  ASSERT_FALSE(fillers.empty());
  fillers.pop_back();
  std::optional<Client> client;
  client.emplace(folder_.path().string());

  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  ::getrusage(RUSAGE_SELF, &after);
  const auto cpu = [](const rusage &r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  fillers.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_LT(cpu(after) - cpu(before), 300ms) << "the proxy spun on its accept";

  // With descriptors back, the waiting connection is served.
  client->send("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusOf(client->all()), "HTTP/1.1 403 Forbidden");
}

// Its folder goes with it, sockets and all, also when no descriptor is free: when it fails to
// start for want of them, and when it ends while they have run out.
TEST_F(RunProxyTest, ItsFolderGoesAlsoWithNoDescriptorFree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (a type's check reads "
                  "memory through a pipe); the optimised build's tests run this";
#endif
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  const auto withNoneFree = [&](const std::function<void()> &step) {
    rlimit low = was;
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<Fd> fillers;
    while (Fd filler{::open("/dev/null", O_RDONLY | O_CLOEXEC)})
      fillers.push_back(std::move(filler));
    step();
    fillers.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  };
  const std::string folder = folder_.path().string() + "/run";
  const RunProxyPlan plan{{static_cast<unsigned>(forwarded_.port())}};

  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  withNoneFree([&] { EXPECT_FALSE(startRunProxy(folder, plan)); });
  EXPECT_FALSE(std::filesystem::exists(folder)) << "a proxy that could not start";

  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto proxy = startRunProxy(folder, plan);
  ASSERT_TRUE(proxy);
  withNoneFree([&] { proxy->reset(); });
  EXPECT_FALSE(std::filesystem::exists(folder)) << "a proxy that ended";
}

TEST_F(RunProxyTest, ItsSocketsAreThisUsersAlone) {
  auto proxy = start(folder_, RunProxyPlan{{static_cast<unsigned>(forwarded_.port())}});
  ASSERT_TRUE(proxy);
  for (const auto &entry : std::filesystem::directory_iterator(folder_.path()))
    EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << entry.path();
  // A folder that others may enter is no place for them.
  test::TempFolder open{"run-proxy"};
  std::filesystem::permissions(open.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(startRunProxy(open.path().string(), RunProxyPlan{}));
}

// What could pass a second request on behind a first one, were it read more loosely here than
// by the next hop: each is refused before anything reaches the next hop.
TEST_F(RunProxyTest, ABodyFramedOtherwiseThanHttp11FramesItIsRefusedAndNothingOfItGoesOn) {
  RecordingHop hop;
  auto proxy = start(folder_, RunProxyPlan{{}, hop.url(), {}});
  ASSERT_TRUE(proxy);
  const std::string inner = "GET http://127.0.0.1:22/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string headSentence = "The request's head does not tell where its body ends.\n";
  const std::string chunkSentence =
      "The request's chunks are not framed as HTTP/1.1 frames them.\n";
  const std::string codedSentence = "The request's body is coded otherwise than in chunks alone, "
                                    "which this proxy does not pass on.\n";
  const std::string hello = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name, headers, body, sentence;
  };
  const std::vector<Case> cases{
      {"a bare CR in a size line", chunked, "2\rdd\r\n" + inner + "\r\n0\r\n\r\n", chunkSentence},
      {"a blank after a size", chunked, "2 \r\nok\r\n0\r\n\r\n" + inner, chunkSentence},
      {"a tab after a size", chunked, "2\t\r\nok\r\n0\r\n\r\n" + inner, chunkSentence},
      {"a bare LF after a size", chunked, "2\nok\r\n0\r\n\r\n" + inner, chunkSentence},
      {"junk after a chunk's data", chunked, "2\r\nok" + inner + "\r\n0\r\n\r\n", chunkSentence},
      {"a bare LF after a chunk's data", chunked, "2\r\nok\n0\r\n\r\n" + inner, chunkSentence},
      {"a trailer folded", chunked, "0\r\nX: 1\r\n " + inner, chunkSentence},
      {"a length past 64 bits", "Content-Length: 18446744073709551621\r\n", inner, headSentence},
      {"a length with a sign", "Content-Length: +5\r\n", inner, headSentence},
      {"two lengths", "Content-Length: 0\r\nContent-Length: 56\r\n", inner, headSentence},
      {"two Hosts", "Host: 127.0.0.1\r\nContent-Length: 0\r\n", inner, headSentence},
      // The next hop would drop the field that frames the body, and take what follows as a
      // request of its own.
      {"Connection names the length", "Content-Length: 5\r\nConnection: content-length\r\n",
       "hello" + inner, headSentence},
      {"Connection names the coding", chunked + "Connection: transfer-encoding\r\n", hello + inner,
       headSentence},
      {"a coding before chunks", "Transfer-Encoding: gzip, chunked\r\n", hello + inner,
       codedSentence},
      {"identity before chunks", "Transfer-Encoding: identity, chunked\r\n", hello + inner,
       codedSentence},
      {"two codings' fields", chunked + chunked, hello + inner, codedSentence},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Client client(folder_.path().string());
    client.send("POST http://outside.test/ HTTP/1.1\r\nHost: outside.test\r\n" + c.headers +
                "\r\n" + c.body);
    const std::string reply = client.all();
    EXPECT_EQ(statusOf(reply), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(bodyOf(reply), c.sentence);
  }
  EXPECT_TRUE(hop.ended().empty()) << hop.ended().front();

  // A chunk that breaks the framing once the body is on its way ends the connection there.
  const Client client(folder_.path().string());
  const std::string head =
      "POST http://outside.test/ HTTP/1.1\r\nHost: outside.test\r\n" + chunked + "\r\n";
  client.send(head + "4\r\nping\r\n");
  for (int i = 0; i < 1000 && !hop.got().ends_with("ping\r\n"); ++i)
    std::this_thread::sleep_for(10ms);
  client.send("2\rdd\r\n" + inner + "\r\n0\r\n\r\n");
  EXPECT_EQ(client.all(), "");
  const auto ended = hop.ended(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended.front().ends_with("Connection: close\r\n\r\n4\r\nping\r\n")) << ended.front();
}

// curl keeps a connection whose answer does not say it closes: its second request would go
// nowhere, and it would wait for its own time-out.
TEST_F(RunProxyTest, APlainRequestsAnswerSaysItClosesAndItsConnectionDoesOnceItIsWhole) {
  auto proxy = start(folder_, RunProxyPlan{{}, upstreamUrl(), {}});
  ASSERT_TRUE(proxy);
  // The starter's end of the proxy's socket, as a loopback port for curl.
  const std::string socket = folder_.path().string() + "/proxy";
  testing::RawServer front{[&](int connection) {
    Relay relay(Fd(::dup(connection)), connectUnix(socket));
    for (bool going = true; going && !front.stopping();) {
      auto waits = relay.waits();
      going = ::poll(waits.data(), waits.size(), 100) >= 0 && relay.step(waits[0], waits[1]);
    }
  }};
  const std::string command =
      "curl -s --noproxy '' --max-time 20 -x 127.0.0.1:" + std::to_string(front.port()) +
      " http://outside.test/a http://outside.test/b";
  FILE *curl = ::popen(command.c_str(), "r");
  ASSERT_NE(curl, nullptr);
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, curl)) > 0;)
    out.append(buffer, n);
  EXPECT_EQ(::pclose(curl), 0) << "curl waited for its time-out (exit 28 is 7168)";
  EXPECT_EQ(out, "okok");
  EXPECT_EQ(upstream_.ended(2).size(), 2u) << "each request on a connection of its own";
}

TEST_F(RunProxyTest, WithoutWebARunReachesOnlyItsAgentsApiAndItsForwardedPorts) {
  const auto forwarded = static_cast<unsigned>(forwarded_.port());
  std::mutex mutex;
  std::vector<std::string> looked;
  const auto recorded = [&](const std::string &host) {
    {
      const std::lock_guard hold(mutex);
      looked.push_back(host);
    }
    return StandInNames{}(host);
  };
  const std::string noWeb = "This run may not use the web: its grant has no Web.\n";
  struct Case {
    std::string head;
    bool withoutWeb; // reached without the web; every case is reached with it
  };
  const std::vector<Case> cases{
      {"CONNECT api.agent.test:443 HTTP/1.1\r\n\r\n", true},
      {"CONNECT api.agent.test:8443 HTTP/1.1\r\n\r\n", false},
      {"CONNECT outside.test:443 HTTP/1.1\r\n\r\n", false},
      {"CONNECT 198.51.100.9:443 HTTP/1.1\r\n\r\n", false},
      {"GET http://outside.test/ HTTP/1.1\r\nHost: outside.test\r\n\r\n", false},
      {"GET http://api.agent.test:443/v1 HTTP/1.1\r\nHost: api.agent.test\r\n\r\n", true},
      {"CONNECT localhost:" + std::to_string(forwarded) + " HTTP/1.1\r\n\r\n", true},
      {"CONNECT 127.0.0.1:" + std::to_string(forwarded) + " HTTP/1.1\r\n\r\n", true},
  };
  for (const bool web : {false, true}) {
    SCOPED_TRACE(web ? "with Web" : "without Web");
    test::TempFolder folder{"run-proxy"};
    RunProxyPlan plan{{forwarded}, upstreamUrl(), {}};
    plan.resolve = recorded;
    auto proxy = start(folder, std::move(plan), RunReach{web, {{"api.agent.test", 443}}});
    ASSERT_TRUE(proxy);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.head);
      const Client client(folder.path().string());
      client.send(c.head);
      const std::string status = statusOf(client.head());
      if (web || c.withoutWeb) {
        EXPECT_TRUE(status == "HTTP/1.1 200 Connection established" || status == "HTTP/1.1 200 OK")
            << status;
      } else {
        EXPECT_EQ(status, "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(client.all(), noWeb);
      }
    }
    if (!web) {
      // A host that the run may not reach is not even looked up.
      const std::lock_guard hold(mutex);
      EXPECT_EQ(std::ranges::count(looked, "outside.test"), 0) << ::testing::PrintToString(looked);
      looked.clear();
    }
  }
}

TEST_F(RunProxyTest, RunsShareOneBoundAndAConnectionThatEndsGivesItsShareBack) {
  auto shared = std::make_shared<ProxyConnections>(2);
  test::TempFolder otherFolder{"run-proxy"};
  RunProxyPlan one{{}, upstreamUrl(), {}}, other{{}, upstreamUrl(), {}};
  one.shared = other.shared = shared;
  auto proxy = start(folder_, std::move(one));
  auto second = start(otherFolder, std::move(other));
  ASSERT_TRUE(proxy && second);
  const std::string tunnel = "CONNECT outside.test:443 HTTP/1.1\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::optional<Client> first;
  first.emplace(folder_.path().string());
  first->send(tunnel);
  EXPECT_EQ(first->head(), established);
  const Client elsewhere(otherFolder.path().string());
  elsewhere.send(tunnel);
  EXPECT_EQ(elsewhere.head(), established);
  EXPECT_EQ(shared->held(), 2u);

  const auto refused = Client(folder_.path().string()).all();
  EXPECT_EQ(statusOf(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(bodyOf(refused), "The runs have as many connections open through their proxies as "
                             "the gateway allows; one must end before another is made.\n");
  first.reset();
  for (int i = 0; i < 1000 && shared->held() > 1; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shared->held(), 1u);
  const Client again(otherFolder.path().string());
  again.send(tunnel);
  EXPECT_EQ(again.head(), established);
}

} // namespace
} // namespace llm
