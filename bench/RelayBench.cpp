// The relay benchmark: a page's question through `serve` to an OpenAI-compatible backend,
// side by side with nginx relaying the same POST to the same fixed-answer backend, driven by
// wrk on loopback at 1, 16 and 64 connections. The machine's CPUs are split between wrk, the
// backend and the relay under test, so that the two relays get the same share.
//
// Then the gateway's history is checked (every line parses; one admitted, screened and
// finished line for each question), its threads and memory after the load are read, and the
// stalling page is played: waits on /v1/access opened 6 at a time and aborted after 0.2 s,
// while an allowed site's questions are measured; at its end the gateway's threads and
// descriptors are compared with their idle counts. Then a page of another site gets a large
// answer from a model server of its own, once on the loop's own client and once on curl's, while
// the allowed site asks a question every 100 ms on each of the gateway's loops (as many askers
// as the loops, on connections of their own), in each framing of the answer (a Content-Length,
// chunked, to the connection's end): its longest wait is shown beside its longest with nothing
// else going on, and the gateway's peak resident memory for the large answer and its resident
// memory 1 s and 10 s after. Then that page asks large questions one after another (answered
// in a few bytes) while the allowed site asks every 50 ms on each of 30 connections: its p50,
// p99 and longest wait beside those of 3 s with nothing else going on, and the history is
// checked again. At the end SIGTERM is timed.
//
// Environment: MV_RELAY_SECONDS (each wrk row, default 5), MV_RELAY_STALL_SECONDS (the
// stalling page, default 60; 0 leaves it out), MV_RELAY_LARGE_MIB (the large answer's content,
// default 1024; 0 leaves it out), MV_RELAY_QUESTION_MIB and MV_RELAY_QUESTIONS (the large
// questions' size, default 60, and their number, default 20; either 0 leaves them out),
// MV_RELAY_ASKERS and MV_RELAY_ASK_MS (the allowed site's connections beside them, default 30,
// and how often each asks, default every 50 ms), MV_RELAY_CONNECTIONS (default
// "1,16,64"; empty for no row), MV_RELAY_ROUNDS (rounds of nginx then the gateway for each row,
// default 3: the table shows the round of the median ratio), MV_RELAY_PROGRAM (another build of the
// gateway to measure), MV_RELAY_PROFILE (a perf record of the gateway's last row, to that file),
// MV_RELAY_NEW_CONNECTIONS (1: each of wrk's requests on a new connection, closed after it),
// MV_RELAY_NO_THP (1: the gateway runs with transparent huge pages off, as on a machine set to
// "never"), MV_RELAY_RUNS (agents' runs kept live through the rows, each a stand-in agent with
// three processes; default 0). The gateway's idle size (address space, data, threads) is shown
// first.

#include "Gateway/Event.hpp"
#include "Gateway/Log.hpp"

#include "ProgramHome.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using gateway::bench::connectTo;
using gateway::bench::envNumber;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string question =
    R"({"backend":"local","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
    R"("messages":[{"role":"user","content":"Say a."}]})";
const std::string answer = R"({"choices":[{"message":{"role":"assistant","content":"{\"a\":2}"},)"
                           R"("finish_reason":"stop"}]})";
const std::string site = "https://bench.test";
const std::string stallingSite = "https://stalling.test";
const std::string largeSite = "https://large.test";

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool waitForPort(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (const int fd = connectTo(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string cpuList(unsigned first, unsigned count) {
  return std::to_string(first) + "-" + std::to_string(first + count - 1);
}

// A child started with an argument vector (pinned to CPUs with taskset), its output to a file.
struct Child {
  pid_t pid = -1;

  static Child start(const std::vector<std::string> &argv, const std::string &output,
                     const std::vector<std::string> &environment = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    for (const auto &e : environment)
      env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(),
                     environment.empty() ? environ : env.data()) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    return child;
  }

  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      wait();
    }
  }
};

std::string readFile(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A number of /proc/PID/status ("VmRSS", "Threads").
long procStatus(pid_t pid, const std::string &field) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":"))
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

long descriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator{}; it.increment(ec))
    ++n;
  return n;
}

// The CPU time (user and system) of a process and of its children (nginx's workers), in
// microseconds.
double cpuMicros(pid_t pid) {
  double ticks = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator{};
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
      continue;
    const std::string stat = readFile(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    // After the command: state, ppid, ... utime is field 14, stime 15.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word && f.size() < 13;)
      f.push_back(word);
    if (f.size() < 13)
      continue;
    const long self = std::strtol(name.c_str(), nullptr, 10);
    const long parent = std::strtol(f[1].c_str(), nullptr, 10);
    if (self == pid || parent == pid)
      ticks += std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr);
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A model server on a loopback port whose every chat answer holds `bytes` of content (1 MiB
// pieces of text with a character beyond ASCII and an escaped line feed in each), made as it
// is sent; one connection at a time, on a thread of its own. The model asked names the answer's
// framing: "chunked" (in chunks of a piece each), "close" (to the connection's end), or any
// other for a Content-Length.
class LargeBackend {
public:
  explicit LargeBackend(std::size_t bytes) : bytes_(bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
      throw std::runtime_error("the large answers' server cannot listen");
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LargeBackend() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LargeBackend(const LargeBackend &) = delete;
  LargeBackend &operator=(const LargeBackend &) = delete;

  std::uint16_t port = 0;

private:
  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve() {
    const std::string start = R"({"choices":[{"message":{"role":"assistant","content":")";
    const std::string end = R"("},"finish_reason":"stop"}]})";
    std::string piece(1 << 20, 'a');
    piece.replace(piece.size() - 4, 4, "\u00e9\\n");
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0)
        continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0)
        continue;
      // The request: its headers, then the body of the length they give.
      std::string request;
      char buffer[65536];
      for (std::size_t need = std::string::npos; request.size() < need;) {
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0)
          break;
        request.append(buffer, static_cast<std::size_t>(n));
        if (const std::size_t head = request.find("\r\n\r\n");
            need == std::string::npos && head != std::string::npos) {
          const std::size_t length = request.find("Content-Length: ");
          need = head + 4 + (length < head ? std::stoul(request.substr(length + 16)) : 0);
        }
      }
      // "brief": an answer of a few bytes, to a question that may be large.
      const std::size_t bytes =
          request.find(R"("model":"brief")") != std::string::npos ? 1 : bytes_;
      const bool chunked = request.find(R"("model":"chunked")") != std::string::npos;
      const bool toClose = request.find(R"("model":"close")") != std::string::npos;
      // One chunk's head and end around `bytes` when the answer is chunked.
      const auto framed = [chunked](std::string_view bytes) {
        if (!chunked)
          return std::string(bytes);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        return size + std::string(bytes) + "\r\n";
      };
      std::string top = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
      if (chunked)
        top += "Transfer-Encoding: chunked\r\n";
      else if (!toClose)
        top += "Content-Length: " + std::to_string(start.size() + bytes + end.size()) + "\r\n";
      top += "Connection: close\r\n\r\n" + framed(start);
      bool sent = sendAll(conn, top);
      const std::string whole = framed(piece);
      for (std::size_t left = bytes; sent && left > 0 && !stop_;) {
        const std::size_t n = std::min(left, piece.size());
        sent = n == piece.size() ? sendAll(conn, whole)
                                 : sendAll(conn, framed(std::string_view(piece).substr(0, n)));
        left -= n;
      }
      if (sent)
        sendAll(conn, framed(end) + (chunked ? "0\r\n\r\n" : ""));
      ::close(conn);
    }
  }

  const std::size_t bytes_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// One POST of the question to the gateway's public API from a page of `origin`, on a
// connection of its own: the bytes of the answer, and the seconds it took.
struct Asked {
  std::size_t bytes = 0;
  bool ok = false; // a 200
  double seconds = 0;
  std::string first; // the answer's first bytes, up to its body's first line
};

Asked askOnce(std::uint16_t port, const std::string &origin, const std::string &body) {
  const auto start = Clock::now();
  Asked asked;
  const int fd = connectTo(port);
  if (fd < 0)
    return asked;
  const std::string bytes =
      "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::vector<char> buffer(1 << 20);
  for (ssize_t n = 0; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
    if (asked.bytes == 0) {
      const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
      asked.ok = got.starts_with("HTTP/1.1 200");
      const std::size_t body = got.find("\r\n\r\n");
      asked.first = got.substr(0, got.find('\n', body == got.npos ? 0 : body + 4));
    }
    asked.bytes += static_cast<std::size_t>(n);
  }
  ::close(fd);
  asked.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return asked;
}

// The allowed site's questions, one every `every` (or right after the one before, when that
// took longer) from each of `askers` threads, until `over` says so: their waits, in seconds. A
// connection stays on the loop it was given, in turn: with an asker for each loop, every loop
// is asked every `every`.
std::vector<double> smallWaitsUntil(std::uint16_t port, unsigned askers,
                                    const std::function<bool()> &over,
                                    Clock::duration every = 100ms) {
  std::vector<std::vector<double>> each(askers);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < askers; ++i)
    threads.emplace_back([&, i] {
      std::this_thread::sleep_for(every * i / askers);
      for (auto next = Clock::now(); !over(); next += every) {
        std::this_thread::sleep_until(next);
        each[i].push_back(askOnce(port, site, question).seconds);
        next = std::max(next, Clock::now() - every);
      }
    });
  std::vector<double> waits;
  for (unsigned i = 0; i < askers; ++i) {
    threads[i].join();
    waits.insert(waits.end(), each[i].begin(), each[i].end());
  }
  return waits;
}

std::string millisText(double seconds) {
  return std::to_string(std::lround(seconds * 1000)) + " ms";
}

struct Row {
  double rps = 0;
  double p50 = 0; // milliseconds
  double p99 = 0;
  long requests = 0;
  long errors = 0;
  double cpuPerRequest = 0; // the relay's CPU microseconds per answered request
};

double millisOf(const std::string &text) {
  const double value = std::strtod(text.c_str(), nullptr);
  if (text.ends_with("us"))
    return value / 1000;
  if (text.ends_with("ms"))
    return value;
  if (text.ends_with("s"))
    return value * 1000;
  return value;
}

Row parseWrk(const std::string &out) {
  Row row;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:")
      row.rps = std::strtod(second.c_str(), nullptr);
    else if (first == "50%")
      row.p50 = millisOf(second);
    else if (first == "99%")
      row.p99 = millisOf(second);
    else if (line.find("requests in") != std::string::npos)
      row.requests = std::strtol(first.c_str(), nullptr, 10);
    else if (first == "Non-2xx")
      row.errors += std::strtol(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
    else if (first == "Socket")
      for (std::string word; words >> word;)
        if (std::isdigit(static_cast<unsigned char>(word[0])))
          row.errors += std::strtol(word.c_str(), nullptr, 10);
  }
  return row;
}

struct Setup {
  fs::path dir;
  unsigned wrkCpus = 0, backendCpus = 0, relayCpus = 0;
  long seconds = 5;
};

Row runWrk(const Setup &setup, std::uint16_t port, int connections, long seconds,
           const std::string &script) {
  const int threads = std::min<int>(connections, static_cast<int>(setup.wrkCpus));
  const std::string out = (setup.dir / "wrk.out").string();
  Child wrk = Child::start({"taskset", "-c", cpuList(0, setup.wrkCpus), "wrk", "-t",
                            std::to_string(threads), "-c", std::to_string(connections), "-d",
                            std::to_string(seconds) + "s", "--latency", "-s", script,
                            "http://127.0.0.1:" + std::to_string(port) + "/v1/ask"},
                           out);
  wrk.wait();
  return parseWrk(readFile(out));
}

void writeNginx(const fs::path &path, const fs::path &dir, const std::string &name, int workers,
                const std::string &serverBlock) {
  std::ofstream conf(path);
  conf << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes " << workers << ";\n"
       << "daemon off;\nmaster_process on;\npid " << (dir / (name + ".pid")).string() << ";\n"
       << "error_log " << (dir / (name + ".err")).string() << " warn;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n  access_log off;\n"
       << "  client_body_temp_path " << (dir / (name + "-body")).string() << ";\n"
       << "  proxy_temp_path " << (dir / (name + "-proxy")).string() << ";\n"
       << "  fastcgi_temp_path " << (dir / (name + "-fcgi")).string() << ";\n"
       << "  uwsgi_temp_path " << (dir / (name + "-uwsgi")).string() << ";\n"
       << "  scgi_temp_path " << (dir / (name + "-scgi")).string() << ";\n"
       << "  keepalive_requests 1000000;\n"
       << serverBlock << "}\n";
}

// The history's events by kind, or the first line that does not decode.
std::map<std::string, long> historyKinds(const fs::path &state, std::string &problem) {
  std::map<std::string, long> kinds;
  const auto events =
      gateway::readLogFile((state / "marrowvane-gateway" / "events.jsonl").string());
  if (!events) {
    problem = events.error().text;
    return kinds;
  }
  for (const gateway::Event &event : *events)
    ++kinds[std::string(gateway::kindWord(gateway::eventKind(event)))];
  return kinds;
}

// Its questions' lines counted, and whether every line decodes.
std::string historyText(const fs::path &state) {
  std::string problem;
  auto kinds = historyKinds(state, problem);
  return std::to_string(kinds["request-admitted"]) + " admitted, " +
         std::to_string(kinds["request-screened"]) + " screened, " +
         std::to_string(kinds["request-finished"]) + " finished; " +
         (problem.empty() ? "every line decodes" : "a line does not decode: " + problem);
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

} // namespace

int main(int, char **argv) {
  try {
    if (std::system("command -v nginx >/dev/null && command -v wrk >/dev/null") != 0) {
      std::cerr << "The relay benchmark needs nginx and wrk: scripts/install-deps --bench\n";
      return 1;
    }
    const char *other = std::getenv("MV_RELAY_PROGRAM");
    const fs::path program =
        other && *other ? fs::path(other)
                        : fs::canonical("/proc/self/exe").parent_path() / "marrowvane-gateway";
    if (!fs::exists(program)) {
      std::cerr << "No " << program << ": build the program first.\n";
      return 1;
    }
    (void)argv;
    Setup setup;
    char pattern[] = "/tmp/mv-relay-XXXXXX";
    setup.dir = ::mkdtemp(pattern);
    const unsigned cpus = std::max(4u, std::thread::hardware_concurrency());
    setup.wrkCpus = std::max(2u, cpus / 4);
    setup.backendCpus = std::max(1u, cpus / 5);
    setup.relayCpus = cpus - setup.wrkCpus - setup.backendCpus;
    setup.seconds = envNumber("MV_RELAY_SECONDS", 5);
    const long rounds = std::max(1L, envNumber("MV_RELAY_ROUNDS", 3));
    const long stallSeconds = envNumber("MV_RELAY_STALL_SECONDS", 60);
    std::vector<int> rows;
    {
      std::string list =
          std::getenv("MV_RELAY_CONNECTIONS") ? std::getenv("MV_RELAY_CONNECTIONS") : "1,16,64";
      std::istringstream in(list);
      for (std::string item; std::getline(in, item, ',');)
        rows.push_back(std::stoi(item));
    }

    const std::uint16_t backendPort = freePort(), relayPort = freePort(), gatewayPort = freePort();
    std::string escaped;
    for (const char c : answer) {
      if (c == '\'' || c == '\\')
        escaped += '\\';
      escaped += c;
    }
    writeNginx(setup.dir / "backend.conf", setup.dir, "backend",
               static_cast<int>(setup.backendCpus),
               "  server {\n    listen 127.0.0.1:" + std::to_string(backendPort) +
                   " backlog=4096;\n    location / {\n      default_type application/json;\n"
                   "      return 200 '" +
                   escaped + "';\n    }\n  }\n");
    writeNginx(setup.dir / "relay.conf", setup.dir, "relay", static_cast<int>(setup.relayCpus),
               "  upstream backend {\n    server 127.0.0.1:" + std::to_string(backendPort) +
                   ";\n    keepalive 512;\n  }\n  server {\n    listen 127.0.0.1:" +
                   std::to_string(relayPort) +
                   " backlog=4096;\n    location / {\n      proxy_pass http://backend;\n"
                   "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                   "    }\n  }\n");
    {
      std::ofstream script(setup.dir / "ask.lua");
      script << "wrk.method = \"POST\"\nwrk.body = '" << question << "'\n"
             << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
             << "wrk.headers[\"Origin\"] = \"" << site << "\"\n";
      // MV_RELAY_NEW_CONNECTIONS=1: every request on a connection of its own.
      if (envNumber("MV_RELAY_NEW_CONNECTIONS", 0) != 0)
        script << "wrk.headers[\"Connection\"] = \"close\"\n";
    }
    const std::string script = (setup.dir / "ask.lua").string();

    Child backend = Child::start({"taskset", "-c", cpuList(setup.wrkCpus, setup.backendCpus),
                                  "nginx", "-c", (setup.dir / "backend.conf").string(), "-p",
                                  setup.dir.string(), "-e", (setup.dir / "backend.err").string()},
                                 (setup.dir / "backend.out").string());
    Child relay =
        Child::start({"taskset", "-c", cpuList(setup.wrkCpus + setup.backendCpus, setup.relayCpus),
                      "nginx", "-c", (setup.dir / "relay.conf").string(), "-p", setup.dir.string(),
                      "-e", (setup.dir / "relay.err").string()},
                     (setup.dir / "relay.out").string());
    if (!waitForPort(backendPort) || !waitForPort(relayPort)) {
      std::cerr << "nginx did not start: " << readFile(setup.dir / "backend.err")
                << readFile(setup.dir / "relay.err");
      return 1;
    }

    // The gateway: a home of its own, the backend and the site configured.
    const fs::path home = setup.dir / "home";
    fs::create_directories(home / "config" / "marrowvane-gateway");
    // The large answers' server, and the two ways to it: a loopback address that the loop's own
    // client speaks to, and the same as an IPv6 mapped address, which curl carries.
    const long largeMib = envNumber("MV_RELAY_LARGE_MIB", 1024);
    const long questionMib = envNumber("MV_RELAY_QUESTION_MIB", 60);
    const long questions = envNumber("MV_RELAY_QUESTIONS", 20);
    const bool askLarge = questionMib > 0 && questions > 0;
    const long liveRuns = envNumber("MV_RELAY_RUNS", 0);
    std::optional<LargeBackend> large;
    if (largeMib > 0 || askLarge)
      large.emplace(static_cast<std::size_t>(std::max(0L, largeMib)) << 20);
    {
      const std::string largePort = large ? std::to_string(large->port) : "9";
      std::ofstream config(home / "config" / "marrowvane-gateway" / "config.json");
      config << R"({"version": 1, "backends": [{"label": "local", "protocol": "openai", "url": )"
             << "\"http://127.0.0.1:" << backendPort << "/v1\"}, "
             << R"({"label": "large", "protocol": "openai", "url": "http://127.0.0.1:)" << largePort
             << R"(/v1"}, )" << (liveRuns > 0 ? R"({"label": "codex", "cli": "codex"}, )" : "")
             << R"({"label": "large-curl", "protocol": "openai", "url": )"
             << R"("http://[::ffff:127.0.0.1]:)" << largePort << R"(/v1"}], )"
             << R"("limits": {"maxBodyBytes": 67108864}, )"
             << (liveRuns > 0
                     ? R"("policies": {"open": {}}, "scopes": {"strict": {}, "agents": )"
                       R"({"rights": [{"tool": "Read"}, {"tool": "Run"}], "policy": "open"}}, )"
                     : R"("scopes": {"strict": {}}, )")
             << R"("sites": [{"origin": ")" << site
             << R"(", "grants": [{"backend": "local", "scope": "strict"}]}, {"origin": ")"
             << largeSite << R"(", "grants": [{"backend": "large", "scope": "strict"}, )"
             << R"({"backend": "large-curl", "scope": "strict"}]}]})"
             << "\n";
    }
    const std::vector<std::string> environment{
        "HOME=" + home.string(), "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "PATH=" + (home / "bin").string() + ":/usr/bin:/bin"};
    // The stand-in agent of the live runs: it holds its run open with two processes beside it.
    const std::string runsSite = "https://runs.test";
    if (liveRuns > 0) {
      fs::create_directories(home / "bin");
      {
        std::ofstream agent(home / "bin" / "codex");
        agent << "#!/bin/sh\ncat > /dev/null\necho started >> " << (home / "runs").string()
              << "\nsleep 600 &\nsleep 600 &\nexec sleep 600\n";
      }
      fs::permissions(home / "bin" / "codex", fs::perms::owner_all);
      Child allowed =
          Child::start({program.string(), "allow", runsSite, "--backend", "codex", "--yes"},
                       (setup.dir / "allow.out").string(), environment);
      if (allowed.wait() != 0) {
        std::cerr << "The runs' site was not allowed: " << readFile(setup.dir / "allow.out");
        return 1;
      }
    }
    // The setting is inherited through fork and exec: set for the start of the gateway alone.
    const bool noHugePages = envNumber("MV_RELAY_NO_THP", 0) != 0;
    if (noHugePages && ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
      throw std::runtime_error("transparent huge pages cannot be turned off");
    Child gateway = Child::start(
        {"taskset", "-c", cpuList(setup.wrkCpus + setup.backendCpus, setup.relayCpus),
         program.string(), "serve", "--port", std::to_string(gatewayPort), "--ask-in", "terminal"},
        (setup.dir / "gateway.out").string(), environment);
    if (noHugePages)
      (void)::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    if (!waitForPort(gatewayPort)) {
      std::cerr << "The gateway did not start: " << readFile(setup.dir / "gateway.out");
      return 1;
    }
    std::this_thread::sleep_for(500ms);
    // Its size idle: the address space is what a limit of it (ulimit -v) must leave room for.
    std::cout << "Gateway idle: " << procStatus(gateway.pid, "VmSize") << " KiB of address space, "
              << procStatus(gateway.pid, "VmData") << " KiB of data, "
              << procStatus(gateway.pid, "Threads") << " threads\n";
    // The live runs' questions, held open until the gateway stops.
    std::vector<int> runQuestions;
    if (liveRuns > 0) {
      const std::string body =
          R"({"backend":"codex","model":"m","schema":{"name":"s","body":{"type":"object"}},)"
          R"("messages":[{"role":"user","content":"Hold on."}]})";
      for (long i = 0; i < liveRuns; ++i) {
        const int fd = connectTo(gatewayPort);
        const std::string request =
            "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gatewayPort) +
            "\r\nOrigin: " + runsSite +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0)
          runQuestions.push_back(fd);
      }
      const auto started = [&] {
        const std::string text = readFile(home / "runs");
        return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
      };
      for (int i = 0; i < 500 && started() < liveRuns; ++i)
        std::this_thread::sleep_for(20ms);
      std::cout << "Live runs through the rows: " << started() << " of " << liveRuns
                << ", three processes each beside its keeper\n";
    }
    const long idleThreads = procStatus(gateway.pid, "Threads");

    if (noHugePages)
      std::cout << "The gateway runs with transparent huge pages off.\n";
    std::cout << "CPUs: wrk " << cpuList(0, setup.wrkCpus) << ", backend "
              << cpuList(setup.wrkCpus, setup.backendCpus) << ", relay "
              << cpuList(setup.wrkCpus + setup.backendCpus, setup.relayCpus) << "; "
              << setup.seconds << " s a row\n\n";
    std::cout
        << "| connections | nginx req/s | nginx p50 | nginx p99 | gateway req/s | gateway p50 "
           "| gateway p99 | gateway/nginx | p50 gateway/nginx | CPU µs per request, nginx / "
           "gateway |\n"
        << "|---|---|---|---|---|---|---|---|---|---|\n";
    long gatewayRequests = 0, gatewayErrors = 0;
    std::string roundsSeen;
    for (const int connections : rows) {
      // Rounds of nginx then the gateway, one after the other: the host's speed moves within
      // minutes, so the row shown is the round of the median ratio, and every round's ratio is
      // listed below the table.
      struct Round {
        Row nginx, ours;
        double ratio() const { return nginx.rps > 0 ? ours.rps / nginx.rps : 0; }
      };
      std::vector<Round> done;
      for (long round = 0; round < rounds; ++round) {
        const double nginxCpu = cpuMicros(relay.pid);
        Row nginx = runWrk(setup, relayPort, connections, setup.seconds, script);
        nginx.cpuPerRequest = (cpuMicros(relay.pid) - nginxCpu) / std::max(1L, nginx.requests);
        // MV_RELAY_PROFILE=FILE records the gateway's last row with perf, call graphs and all.
        std::optional<Child> perf;
        if (const char *profile = std::getenv("MV_RELAY_PROFILE");
            profile && *profile && connections == rows.back() && round + 1 == rounds)
          perf = Child::start({"perf", "record", "--call-graph", "dwarf,16384", "-F", "999", "-o",
                               profile, "-p", std::to_string(gateway.pid), "--", "sleep",
                               std::to_string(setup.seconds)},
                              (setup.dir / "perf.out").string());
        const double gatewayCpu = cpuMicros(gateway.pid);
        Row ours = runWrk(setup, gatewayPort, connections, setup.seconds, script);
        ours.cpuPerRequest = (cpuMicros(gateway.pid) - gatewayCpu) / std::max(1L, ours.requests);
        if (perf)
          perf->wait();
        gatewayRequests += ours.requests;
        gatewayErrors += ours.errors;
        done.push_back({nginx, ours});
      }
      std::vector<Round> sorted = done;
      std::sort(sorted.begin(), sorted.end(),
                [](const Round &a, const Round &b) { return a.ratio() < b.ratio(); });
      const Round &median = sorted[sorted.size() / 2];
      const Row &nginx = median.nginx, &ours = median.ours;
      std::cout << "| " << connections << " | " << fixed(nginx.rps, 0) << " | "
                << fixed(nginx.p50, 3) << " ms | " << fixed(nginx.p99, 3) << " ms | "
                << fixed(ours.rps, 0) << " | " << fixed(ours.p50, 3) << " ms | "
                << fixed(ours.p99, 3) << " ms | " << fixed(median.ratio(), 2) << " | "
                << fixed(nginx.p50 > 0 ? ours.p50 / nginx.p50 : 0, 2) << " | "
                << fixed(nginx.cpuPerRequest, 0) << " / " << fixed(ours.cpuPerRequest, 0) << " |"
                << std::endl;
      if (done.size() > 1) {
        roundsSeen += "  " + std::to_string(connections) + " connections:";
        for (const Round &round : done)
          roundsSeen += " " + fixed(round.ratio(), 2) + " (p50 " +
                        fixed(round.nginx.p50 > 0 ? round.ours.p50 / round.nginx.p50 : 0, 2) + ")";
        roundsSeen += "\n";
      }
    }
    if (!roundsSeen.empty())
      std::cout << "\nEach round's gateway/nginx (and p50 gateway/nginx), in the order run:\n"
                << roundsSeen;
    std::this_thread::sleep_for(2s);
    std::cout << "\nGateway after the load: " << procStatus(gateway.pid, "VmRSS") / 1024
              << " MiB resident, " << procStatus(gateway.pid, "Threads") << " threads (idle "
              << idleThreads << "), " << descriptors(gateway.pid) << " descriptors; "
              << gatewayRequests << " answers counted by wrk, " << gatewayErrors
              << " errors or non-2xx\n";
    std::cout << "History: " << historyText(home / "state") << "\n";

    if (stallSeconds > 0) {
      // The stalling page: its site asks for access and then waits, aborting every 0.2 s.
      const std::string ask =
          "POST /v1/access HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gatewayPort) +
          "\r\nOrigin: " + stallingSite +
          "\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
          "Connection: close\r\n\r\n{\"backends\":[\"local\"]}\r\n";
      if (const int fd = connectTo(gatewayPort); fd >= 0) {
        (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
      }
      const long idleFds = descriptors(gateway.pid);
      const long idleNow = procStatus(gateway.pid, "Threads");
      const Row before = runWrk(setup, gatewayPort, 1, setup.seconds, script);
      const std::string look =
          "GET /v1/access?wait HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gatewayPort) +
          "\r\nOrigin: " + stallingSite + "\r\n\r\n";
      std::atomic<bool> stalling = true;
      long aborted = 0, peakThreads = 0, peakFds = 0;
      std::thread page([&] {
        const auto end = Clock::now() + std::chrono::seconds(stallSeconds);
        while (Clock::now() < end && stalling) {
          std::vector<int> open;
          for (int i = 0; i < 6; ++i)
            if (const int fd = connectTo(gatewayPort); fd >= 0) {
              (void)::send(fd, look.data(), look.size(), MSG_NOSIGNAL);
              open.push_back(fd);
            }
          std::this_thread::sleep_for(200ms);
          peakThreads = std::max(peakThreads, procStatus(gateway.pid, "Threads"));
          peakFds = std::max(peakFds, descriptors(gateway.pid));
          for (const int fd : open)
            ::close(fd);
          aborted += static_cast<long>(open.size());
        }
      });
      std::this_thread::sleep_for(std::chrono::seconds(std::max(0L, stallSeconds - setup.seconds)));
      const Row during = runWrk(setup, gatewayPort, 1, setup.seconds, script);
      page.join();
      std::this_thread::sleep_for(1s);
      std::cout << "\nThe stalling page, " << stallSeconds << " s, " << aborted
                << " waits aborted: an allowed site's questions at 1 connection "
                << fixed(before.rps, 0) << " req/s before, " << fixed(during.rps, 0)
                << " req/s meanwhile; threads " << procStatus(gateway.pid, "Threads")
                << " after (idle " << idleNow << ", at most " << peakThreads
                << " meanwhile), descriptors " << descriptors(gateway.pid) << " after (idle "
                << idleFds << ", at most " << peakFds << " meanwhile)\n";
      // One wait left open while the gateway is told to end.
      const int last = connectTo(gatewayPort);
      (void)::send(last, look.data(), look.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
      stalling = false;
    }
    if (largeMib > 0) {
      // Nothing else going on first: the small questions' own longest wait.
      const auto aloneUntil = Clock::now() + 3s;
      const std::vector<double> alone =
          smallWaitsUntil(gatewayPort, setup.relayCpus, [&] { return Clock::now() >= aloneUntil; });
      std::cout << "\nA " << largeMib << " MiB answer to another site, beside the allowed site's "
                << "questions every 100 ms on each of the gateway's " << setup.relayCpus
                << " loops: alone, their longest wait "
                << millisText(*std::max_element(alone.begin(), alone.end())) << "\n";
      for (const std::string framing : {"length", "chunked", "close"})
        for (const auto &[backend, path] :
             {std::pair{"large", "the loop's own client"}, std::pair{"large-curl", "curl"}}) {
          const std::string largeQuestion =
              R"({"backend":")" + std::string(backend) + R"(","model":")" + framing +
              R"(","schema":{"name":"s","body":{"type":"object"}},)"
              R"("messages":[{"role":"user","content":"Say a lot."}]})";
          // The peak from here on: the large answer's own.
          std::ofstream("/proc/" + std::to_string(gateway.pid) + "/clear_refs") << "5";
          std::atomic<bool> answered = false;
          Asked got;
          std::thread page([&] {
            got = askOnce(gatewayPort, largeSite, largeQuestion);
            answered = true;
          });
          std::vector<double> waits =
              smallWaitsUntil(gatewayPort, setup.relayCpus, [&] { return answered.load(); });
          page.join();
          std::this_thread::sleep_for(1s);
          const long residentSoon = procStatus(gateway.pid, "VmRSS") / 1024;
          const long peak = procStatus(gateway.pid, "VmHWM") / 1024;
          std::this_thread::sleep_for(9s);
          const long residentLater = procStatus(gateway.pid, "VmRSS") / 1024;
          std::sort(waits.begin(), waits.end());
          std::cout << "  " << framing << " on " << path << ": the large answer "
                    << (got.ok && got.bytes > (static_cast<std::size_t>(largeMib) << 20)
                            ? "came whole"
                            : "failed (" + std::to_string(got.bytes) + " bytes)")
                    << " in " << fixed(got.seconds, 2) << " s; " << waits.size()
                    << " questions meanwhile, their longest wait "
                    << (waits.empty() ? "-" : millisText(waits.back())) << ", median "
                    << (waits.empty() ? "-" : millisText(waits[waits.size() / 2]))
                    << "; the gateway resident at most " << peak << " MiB, " << residentSoon
                    << " MiB 1 s after, " << residentLater << " MiB 10 s after\n";
        }
    }
    if (askLarge) {
      // Large questions one after another from that site, each answered in a few bytes, while
      // the allowed site asks every `every` on `askers` connections at once.
      const auto askers = static_cast<unsigned>(std::max(1L, envNumber("MV_RELAY_ASKERS", 30)));
      const auto every = std::chrono::milliseconds(std::max(1L, envNumber("MV_RELAY_ASK_MS", 50)));
      const auto aloneUntil = Clock::now() + 3s;
      std::vector<double> quiet = smallWaitsUntil(
          gatewayPort, askers, [&] { return Clock::now() >= aloneUntil; }, every);
      {
        std::string content(static_cast<std::size_t>(questionMib) << 20, 'a');
        for (std::size_t at = 4096; at + 2 < content.size(); at += 4096)
          content.replace(at, 2, "\u00e9");
        const std::string largeQuestion =
            R"({"backend":"large","model":"brief","schema":{"name":"s","body":{"type":"object"}},)"
            R"("messages":[{"role":"user","content":")" +
            content + R"("}]})";
        std::string().swap(content);
        std::atomic<bool> over = false;
        long answered = 0;
        std::string unanswered; // what the first question not answered 200 got
        std::thread page([&] {
          for (long i = 0; i < questions; ++i) {
            Asked asked = askOnce(gatewayPort, largeSite, largeQuestion);
            answered += asked.ok ? 1 : 0;
            if (!asked.ok && unanswered.empty())
              unanswered = asked.bytes == 0 ? "no answer" : std::move(asked.first);
          }
          over = true;
        });
        const auto started = Clock::now();
        std::vector<double> waits = smallWaitsUntil(
            gatewayPort, askers, [&] { return over.load(); }, every);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        page.join();
        std::sort(waits.begin(), waits.end());
        std::sort(quiet.begin(), quiet.end());
        // Milliseconds with a fraction: a p50 well under one shows.
        const auto at = [](const std::vector<double> &sorted, std::size_t percent) {
          if (sorted.empty())
            return std::string("-");
          return fixed(sorted[std::min(sorted.size() - 1, sorted.size() * percent / 100)] * 1000,
                       2) +
                 " ms";
        };
        std::cout << "\n"
                  << questions << " questions of " << questionMib << " MiB one after another from "
                  << largeSite << " (" << answered << " answered 200, " << fixed(seconds, 1)
                  << " s), beside " << site << " asking every " << every.count() << " ms on "
                  << askers << " connections (" << waits.size() << " questions):\n"
                  << "| | p50 | p99 | longest |\n|---|---|---|---|\n"
                  << "| beside the large questions | " << at(waits, 50) << " | " << at(waits, 99)
                  << " | " << at(waits, 100) << " |\n"
                  << "| alone, 3 s before | " << at(quiet, 50) << " | " << at(quiet, 99) << " | "
                  << at(quiet, 100) << " |\n";
        if (!unanswered.empty()) {
          std::string shown = unanswered;
          std::ranges::replace(shown, '\r', ' ');
          std::ranges::replace(shown, '\n', ' ');
          std::cout << "The first question not answered 200 got: " << shown << "\n";
        }
        // Their lines, each as large as its question, among the allowed site's small ones.
        std::cout << "History then: " << historyText(home / "state") << "\n";
      }
    }
    const auto terminating = Clock::now();
    ::kill(gateway.pid, SIGTERM);
    gateway.wait();
    for (const int fd : runQuestions)
      ::close(fd);
    std::cout << "SIGTERM ended the gateway in "
              << fixed(std::chrono::duration<double>(Clock::now() - terminating).count(), 2)
              << " s\n";
    relay.stop();
    backend.stop();
    std::error_code ignored;
    fs::remove_all(setup.dir, ignored);
    return 0;
  } catch (const std::exception &e) {
    std::cerr << "The relay benchmark failed: " << e.what() << "\n";
    return 1;
  }
}
