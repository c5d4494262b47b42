// What the enclosure of an agent's run costs a page, through the built gateway: serve started
// with runs enclosed and with bubblewrap unusable (a `bwrap` first on PATH that fails, so serve
// runs its agents unenclosed), alternately, round after round. For each: the time from serve's
// start to its "Listening on" line, the p50 and p99 of a page's question answered by a stand-in
// claude one at a time, and the questions answered per second by 8 pages asking 10 each at once.
//
//   MV_ENCLOSE_ROUNDS (3)  MV_ENCLOSE_SERIAL (40)  MV_ENCLOSE_PROGRAM (the built program)

#include "ProgramHome.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using gateway::bench::cStrings;
using gateway::bench::envNumber;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The stream is a temporary, closed at the end of its statement, so the text is written out before
// the file is made executable. The mode then is 0744: only the owner may run it.
void writeFile(const fs::path &path, const std::string &text, bool executable = false) {
  std::ofstream(path) << text;
  if (executable)
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

struct Setup {
  fs::path program, dir;
  // This is the whole environment of the program, not an addition to the caller's. The home and
  // XDG folders lie under dir, which keeps the user's own settings out of the measurement. Both
  // modes share them, and differ only in whether nobwrap comes first on PATH.
  std::vector<std::string> environment(bool enclosed) const {
    const std::string path = (enclosed ? "" : (dir / "nobwrap").string() + ":") +
                             (dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
    return {"HOME=" + (dir / "home").string(),
            "XDG_STATE_HOME=" + (dir / "home/.local/state").string(),
            "XDG_CACHE_HOME=" + (dir / "home/.cache").string(),
            "XDG_CONFIG_HOME=" + (dir / "home/.config").string(), "PATH=" + path};
  }
};

// Runs the program with these words to its end; its exit status.
int runToEnd(const Setup &setup, std::vector<std::string> words) {
  // The program's path becomes the first word, which is both what posix_spawn starts and the
  // program's argv[0].
  words.insert(words.begin(), setup.program.string());
  auto env = setup.environment(true);
  auto argv = cStrings(words);
  auto envp = cStrings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // 127 stands for a program that could not be started and 128, below, for one ended by a signal;
  // main only asks whether the result is 0.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    return 127;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

struct Serve {
  pid_t pid = -1;
  // 0 means that serve never said where it listens; measure then asks nothing.
  unsigned port = 0;
  double startMs = 0;
};

Serve startServe(const Setup &setup, bool enclosed) {
  int out[2];
  // With O_CLOEXEC both ends close in serve when it starts, except the copy that dup2 puts on
  // descriptor 1, which does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0)
    return {};
  std::vector<std::string> words = {
      setup.program.string(), "serve", "--port", "0", "--ask-in", "terminal"};
  auto env = setup.environment(enclosed);
  auto argv = cStrings(words);
  auto envp = cStrings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appends, so the file keeps the errors of every round.
  posix_spawn_file_actions_addopen(&actions, 2, (setup.dir / "serve.err").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  Serve serve;
  // Taken right before the spawn, so startMs includes the start of the process itself.
  const auto start = Clock::now();
  if (posix_spawn(&serve.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    return {};
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // This process's write end is closed by now: were it open, read would never report the end of
  // output when serve dies early.
  std::string seen;
  char buffer[4096];
  while (seen.find("Listening on 127.0.0.1:") == std::string::npos ||
         seen.find('\n', seen.find("Listening on")) == std::string::npos) {
    pollfd wait{out[0], POLLIN, 0};
    // The 30 seconds apply to each wait for output, not to the whole start.
    if (::poll(&wait, 1, 30'000) <= 0)
      break;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  serve.startMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(out[0]);
  const auto at = seen.find("Listening on 127.0.0.1:");
  // The returned serve keeps its pid, with port 0, so that the caller can still stop it.
  if (at == std::string::npos) {
    std::cerr << "serve did not listen:\n" << seen << "\n";
    return serve;
  }
  serve.port = static_cast<unsigned>(std::atoi(seen.c_str() + at + 23));
  return serve;
}

void stopServe(Serve &serve) {
  // A kill with pid -1 would signal every process this user may signal, so a serve that was never
  // started must not get there. The waitpid ends one serve fully before the next is measured.
  if (serve.pid > 0) {
    ::kill(serve.pid, SIGTERM);
    int status = 0;
    ::waitpid(serve.pid, &status, 0);
  }
  // Makes a second call do nothing.
  serve.pid = -1;
}

const std::string body =
    R"({"backend":"claude","model":"sonnet","schema":{"name":"s","body":{"type":"object",)"
    R"("properties":{"answer":{"type":"string"}},"required":["answer"]}},)"
    R"("messages":[{"role":"user","content":"Hi?"}]})";

// One page's question; true when it was answered with 200.
bool ask(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection counts as a failed question, as any status other than 200 does.
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  const std::string request = "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: https://a.test\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  // The request asks for the connection to be closed, so the end of the stream marks the end of
  // the answer and no length has to be parsed.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.starts_with("HTTP/1.1 200");
}

// Takes a copy because it sorts; the caller's times keep their order.
double percentile(std::vector<double> values, double p) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest position. With 40 values, 0.5 gives 0.5 * 39 + 0.5 = 20, and 0.99 gives
  // 39.11, so index 39: the p99 of a default run is its slowest question.
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

struct Row {
  double startMs = 0, p50 = 0, p99 = 0, perSecond = 0;
  int failed = 0;
};

Row measure(const Setup &setup, bool enclosed, long serial) {
  Row row;
  Serve serve = startServe(setup, enclosed);
  row.startMs = serve.startMs;
  // A row with one failure and zero times stands for a serve that did not listen. It is stopped
  // here too, as its process may still run.
  if (serve.port == 0) {
    stopServe(serve);
    row.failed = 1;
    return row;
  }
  // Three questions go ahead untimed, so that first-use costs stay out of the percentiles; their
  // failures still count.
  for (int i = 0; i < 3; ++i)
    row.failed += ask(serve.port) ? 0 : 1;
  std::vector<double> times;
  for (long i = 0; i < serial; ++i) {
    const auto start = Clock::now();
    row.failed += ask(serve.port) ? 0 : 1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  row.p50 = percentile(times, 0.5);
  row.p99 = percentile(times, 0.99);
  // Atomic because the eight page threads add to it at once.
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> pages;
  for (int page = 0; page < 8; ++page)
    pages.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (!ask(serve.port))
          ++failed;
    });
  for (auto &page : pages)
    page.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // 80 is the 8 pages times their 10 questions, so it has to change with either loop. If they take
  // 4 s, the row shows 20 a second.
  row.perSecond = 80.0 / seconds;
  row.failed += failed;
  stopServe(serve);
  return row;
}

} // namespace

int main() {
  Setup setup;
  const char *other = std::getenv("MV_ENCLOSE_PROGRAM");
  setup.program = other && *other
                      ? fs::path(other)
                      : fs::canonical("/proc/self/exe").parent_path() / "marrowvane-gateway";
  if (!fs::exists(setup.program)) {
    std::cerr << "No " << setup.program << ": build the program first.\n";
    return 1;
  }
  // mkdtemp writes the chosen name over the X's, so the pattern must be an array that can be
  // changed.
  char pattern[] = "/tmp/mv-enclose-XXXXXX";
  setup.dir = ::mkdtemp(pattern);
  for (const char *folder : {"bin", "nobwrap", "home"})
    fs::create_directories(setup.dir / folder);
  // The stand-in claude answers at once, as claude prints its result.
  writeFile(setup.dir / "bin/claude",
            "#!/bin/sh\ncat > /dev/null\nprintf '%s\\n' "
            "'{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"done\","
            "\"session_id\":\"s-1\",\"structured_output\":{\"answer\":\"yes\"}}'\n",
            true);
  writeFile(setup.dir / "nobwrap/bwrap", "#!/bin/sh\necho 'bwrap: not here' >&2\nexit 1\n", true);
  // The site is the Origin that ask sends, and the grant is stored under the home that every serve
  // below uses, so one call before the rounds is enough.
  if (runToEnd(setup, {"allow", "https://a.test", "--backend", "claude", "--yes"}) != 0) {
    std::cerr << "Could not allow the site; see the program's standard error.\n";
    return 1;
  }
  // At least one round and one serial question, since the means divide by the rounds and the
  // percentiles need a value.
  const long rounds = std::max(1L, envNumber("MV_ENCLOSE_ROUNDS", 3));
  const long serial = std::max(1L, envNumber("MV_ENCLOSE_SERIAL", 40));
  std::printf("%-11s %5s %12s %9s %9s %9s %6s\n", "runs", "round", "listening ms", "p50 ms",
              "p99 ms", "asks/s", "failed");
  // Index 0 gathers the enclosed rows and index 1 the others. Each row is divided by the rounds
  // before it is added, so the sums end as means: 30, 33 and 36 ms add up as 10 + 11 + 12 = 33.
  Row sums[2];
  for (long round = 1; round <= rounds; ++round)
    for (const bool enclosed : {true, false}) {
      const Row row = measure(setup, enclosed, serial);
      std::printf("%-11s %5ld %12.1f %9.2f %9.2f %9.1f %6d\n", enclosed ? "enclosed" : "unenclosed",
                  round, row.startMs, row.p50, row.p99, row.perSecond, row.failed);
      Row &sum = sums[enclosed ? 0 : 1];
      sum.startMs += row.startMs / static_cast<double>(rounds);
      sum.p50 += row.p50 / static_cast<double>(rounds);
      sum.perSecond += row.perSecond / static_cast<double>(rounds);
    }
  // Above 1 means slower when enclosed for the two times, but faster for asks/s.
  std::printf("enclosed / unenclosed, means of the rounds: listening %.2fx, p50 %.2fx, "
              "asks/s %.2fx\n",
              sums[0].startMs / sums[1].startMs, sums[0].p50 / sums[1].p50,
              sums[0].perSecond / sums[1].perSecond);
  // With an error code given, a folder that cannot be removed does not throw after the results are
  // printed.
  std::error_code ignored;
  fs::remove_all(setup.dir, ignored);
  return 0;
}
