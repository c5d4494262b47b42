// The program on large histories, run as a person would: each history is written into a home of
// its own under the temporary folder, and each row of the tables runs the built program there as
// a child, measuring its time and peak memory beside `jq -c .` and `wc -l` reading the same file
// in the same run. Two shapes:
//   small lines: 60,000 answered questions (about 100 MB), every command of the table;
//   large lines: about 1.86 GB in 368 lines, two sites' 2-30 MB questions each recorded with its
//     conversation, as pages that send long conversations make; serve's start, and the commands
//     that read the files themselves (no gateway running).
//
//   bench_HistoryScaleBench [--binary PATH] [--compare OLD_BINARY] [--runs N] [--home-only DIR]
//                           [--shape small|large|both]
//
// --binary names the program measured (default: marrowvane-gateway beside this benchmark).
// --compare runs the same commands with another build on a copy of the same home and tells
// whether every output (and the compacted history) is byte for byte the same. --home-only
// writes the home (of the shape chosen, small by default) into DIR and stops, for profiling by
// hand.

#include "Gateway/Config.hpp"
#include "Gateway/Decider.hpp"
#include "Gateway/Event/Line.hpp"
#include "ProgramHome.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace gateway;
using Clock = std::chrono::steady_clock;

constexpr int questions = 60'000;
constexpr std::size_t targetBytes = 100'000'000;
const std::string site = "https://a.test";

// ---- A loopback model server: lists "m1" and answers every chat --------------------------

class ModelServer {
public:
  ModelServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      std::perror("model server");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ModelServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0)
        continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        continue;
      std::string request;
      char chunk[8192];
      for (;;) {
        const auto head = request.find("\r\n\r\n");
        if (head != std::string::npos) {
          std::size_t length = 0;
          const auto cl = request.find("Content-Length: ");
          if (cl != std::string::npos && cl < head)
            length = std::stoul(request.substr(cl + 16));
          if (request.size() >= head + 4 + length)
            break;
        }
        const ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0)
          break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      const bool models = request.find("/models") < request.find("\r\n");
      const std::string body =
          models ? R"({"object":"list","data":[{"id":"m1"}]})"
                 : R"({"choices":[{"message":{"role":"assistant","content":"{\"a\":2}"},)"
                   R"("finish_reason":"stop"}]})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- The home and its history ------------------------------------------------------------

std::string configText(const std::string &modelUrl, bool retention,
                       const std::vector<std::string> &sites = {site}) {
  std::string text = R"({"version": 1,
  "backends": [{"label": "local", "protocol": "openai", "url": ")" +
                     modelUrl + R"(/v1"}],
  "policies": {"open": {}},
  "scopes": {"strict": {"policy": "open"}},)";
  if (retention)
    text += R"(
  "retention": {"conversations": {"after": 30, "then": "strip"},
                "usage": {"after": 200, "then": "drop"}},)";
  text += R"(
  "sites": [)";
  for (std::size_t i = 0; i < sites.size(); ++i)
    text += (i ? ", " : "") + std::string(R"({"origin": ")") + sites[i] +
            R"(", "grants": [{"backend": "local", "scope": "strict"}]})";
  text += "]}\n";
  return text;
}

using bench::Home;

void writeText(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const char *const words[] = {"please", "summarise", "the",    "page",  "about", "gardens",
                             "and",    "what",      "does",   "it",    "say",   "of",
                             "rain",   "in",        "spring", "roses", "soil",  "water"};

std::string prose(std::mt19937_64 &rng, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    if (!s.empty())
      s += ' ';
    s += words[rng() % std::size(words)];
  }
  return s;
}

std::string refOf(int n) { return "r" + std::to_string(1'000'000 + n); }

// Starts, loads and probes, then the questions, each admitted, judged and finished; the user's
// text is sized so that the file comes to about 100 MB.
void writeHistory(const Home &home, const std::string &configBytes) {
  auto config = decodeConfig(configBytes);
  if (!config) {
    std::cerr << config.error() << "\n";
    std::exit(1);
  }
  const Origin origin = *parseOrigin(site);
  const BackendLabel backend{"local"};
  const ScopeName scope{"strict"};
  std::mt19937_64 rng(11);
  UtcTime t = utcTime(2026, 1, 1, 0, 0, 0);
  std::string out;
  for (const Event &e : std::vector<Event>{GatewayStarted{t, programBuild()},
                                           ConfigLoaded{t, FromFile{home.config()}, *config},
                                           ConfigProbed{t, home.config(), Writable{}}})
    out += encodeEvent(e) + "\n";
  const auto question = [&](int n, std::size_t textBytes) {
    std::string lines;
    t = timeAfter(t, Duration::fromPicoseconds(60'000'000'000'000));
    const Ref ref{refOf(n)};
    const std::string user = prose(rng, textBytes);
    lines += encodeEvent(RequestAdmitted{t, origin, backend, scope, {}}) + "\n";
    lines += encodeEvent(RequestJudged{t, origin, backend, Ruling::Allowed,
                                       Screening{ref,
                                                 scope,
                                                 std::nullopt,
                                                 {Turn{Speaker::SystemSpeaker, prose(rng, 80)},
                                                  Turn{Speaker::UserSpeaker, user}},
                                                 {}}}) +
             "\n";
    lines += encodeEvent(RequestFinished{t, origin, backend, Answered{},
                                         static_cast<std::int64_t>(user.size()), 7,
                                         static_cast<std::int64_t>(rng() % 3000)}) +
             "\n";
    return lines;
  };
  const std::size_t base = question(-1, 0).size();
  const std::size_t each = targetBytes / questions;
  const std::size_t text = each > base ? each - base : 0;
  out.reserve(targetBytes + targetBytes / 10);
  t = utcTime(2026, 1, 1, 0, 0, 0);
  for (int n = 0; n < questions; ++n)
    out += question(n, text);
  writeText(home.history(), out);
  fs::permissions(home.history(), fs::perms::owner_read | fs::perms::owner_write);
}

// ---- The large-line history -------------------------------------------------------------

constexpr std::size_t largeTargetBytes = 1'860'000'000;
constexpr int largeQuestions = 122; // with the start and the load, 368 lines
constexpr std::size_t largeFewest = std::size_t{2} << 20, largeMost = std::size_t{30} << 20;
const std::string otherSite = "https://b.test";

// Prose as pages send it: line breaks, tabs, quotes and letters beyond ASCII all along, so that
// escapes and multi-byte sequences come throughout the line.
std::string pageText(std::mt19937_64 &rng, std::size_t bytes) {
  static const char *const extras[] = {"\n",         "\n\n",   "\"", "caf\u00e9",
                                       "na\u00efve", "\u2014", "\t", "\u2192"};
  std::string s;
  s.reserve(bytes + 64);
  while (s.size() < bytes) {
    const auto r = rng();
    s += words[r % std::size(words)];
    s += (r >> 20) % 16 == 0 ? extras[(r >> 8) % std::size(extras)] : " ";
  }
  return s;
}

// The start of the UTF-8 sequence at or after `at`.
std::size_t sequenceStart(const std::string &text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
    ++at;
  return at;
}

// A start and a load, then the questions of two sites, each admitted, judged with its
// conversation (a short system text, the page's text, an answer and the page's next text) and
// finished; the questions' sizes between 2 and 30 MB, so that the file comes to about 1.86 GB.
// Each line is written as it is made; the texts are cut from one pool of prose.
void writeLargeHistory(const Home &home, const std::string &configBytes) {
  auto config = decodeConfig(configBytes);
  if (!config) {
    std::cerr << config.error() << "\n";
    std::exit(1);
  }
  const Origin origins[2] = {*parseOrigin(site), *parseOrigin(otherSite)};
  const BackendLabel backend{"local"};
  const ScopeName scope{"strict"};
  std::mt19937_64 rng(23);
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (int n = 0; n < largeQuestions; ++n) {
    sizes.push_back(largeFewest + rng() % (largeMost - largeFewest));
    total += sizes.back();
  }
  for (std::size_t &size : sizes)
    size = std::clamp<std::size_t>(
        static_cast<std::size_t>(static_cast<double>(size) * largeTargetBytes / total), largeFewest,
        largeMost);
  const std::string pool = pageText(rng, largeMost + (std::size_t{4} << 20));
  const auto cut = [&](std::size_t bytes) {
    std::size_t from = sequenceStart(pool, rng() % (pool.size() - bytes));
    return pool.substr(from, sequenceStart(pool, from + bytes) - from);
  };
  fs::create_directories(home.history().parent_path());
  std::ofstream out(home.history(), std::ios::binary);
  UtcTime t = utcTime(2026, 1, 1, 0, 0, 0);
  for (const Event &e : std::vector<Event>{GatewayStarted{t, programBuild()},
                                           ConfigLoaded{t, FromFile{home.config()}, *config}})
    out << encodeEvent(e) << '\n';
  for (int n = 0; n < largeQuestions; ++n) {
    t = timeAfter(t, Duration::fromPicoseconds(60'000'000'000'000));
    const Origin &origin = origins[n % 2];
    const std::size_t size = sizes[static_cast<std::size_t>(n)];
    std::vector<Turn> conversation{{Speaker::SystemSpeaker, cut(200)},
                                   {Speaker::UserSpeaker, cut(size * 45 / 100)},
                                   {Speaker::AssistantSpeaker, cut(size / 10)},
                                   {Speaker::UserSpeaker, cut(size * 45 / 100)}};
    const auto asked = static_cast<std::int64_t>(size);
    out << encodeEvent(RequestAdmitted{t, origin, backend, scope, {}}) << '\n';
    out << encodeEvent(RequestJudged{
               t, origin, backend, Ruling::Allowed,
               Screening{Ref{refOf(n)}, scope, std::nullopt, std::move(conversation), {}}})
        << '\n';
    out << encodeEvent(RequestFinished{t, origin, backend, Answered{}, asked, 7,
                                       static_cast<std::int64_t>(rng() % 3000)})
        << '\n';
  }
  out.close();
  fs::permissions(home.history(), fs::perms::owner_read | fs::perms::owner_write);
}

// ---- Running a child ---------------------------------------------------------------------

struct Run {
  double seconds = 0;
  double peakMiB = 0;
  int status = -1;
  std::string out;
};

using bench::cStrings;

std::string fileBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Spawned {
  pid_t pid;
  int fromChild; // the read end of the child's standard output
};

// Starts `argv` with the environment `env`, its standard output (and, with `withStderr`, its
// error output, its input then /dev/null) to a pipe; the program stops at a failure to start.
Spawned spawnReading(std::vector<std::string> argv, std::vector<std::string> env, bool withStderr) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (withStderr)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  if (withStderr)
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  const pid_t pid = bench::spawnWith(std::move(argv), std::move(env), actions);
  ::close(pipeFds[1]);
  return {pid, pipeFds[0]};
}

// The peak memory of a child counts that of the process it was started from until its exec,
// so each measured program is started from a small process of its own: this program run
// again as `--measure OUT PROGRAM ARGS...`, which forks, runs the program with its output to
// OUT, waits, and prints the exit status and the peak in KiB.
int measure(int argc, char **argv) {
  const char *out = argv[2];
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int to = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(to, 1);
    ::dup2(err, 2);
    ::execvp(argv[3], argv + 3);
    ::_exit(127);
  }
  (void)argc;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  std::printf("%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
              usage.ru_maxrss);
  return 0;
}

// Runs to its end with the output to `outFile` (when given) and reads it back.
Run runChild(std::vector<std::string> argv, std::vector<std::string> env,
             const std::optional<fs::path> &outFile, bool keepOutput = false) {
  std::vector<std::string> words{fs::read_symlink("/proc/self/exe").string(), "--measure",
                                 outFile ? outFile->string() : "/dev/null"};
  words.insert(words.end(), argv.begin(), argv.end());
  const auto start = Clock::now();
  const auto [pid, fromChild] = spawnReading(std::move(words), std::move(env), false);
  std::string told;
  char chunk[256];
  ssize_t n = 0;
  while ((n = ::read(fromChild, chunk, sizeof chunk)) > 0)
    told.append(chunk, static_cast<std::size_t>(n));
  ::close(fromChild);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long kib = 0;
  std::istringstream(told) >> run.status >> kib;
  run.peakMiB = static_cast<double>(kib) / 1024.0;
  if (outFile && keepOutput)
    run.out = fileBytes(*outFile);
  return run;
}

double highWaterMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:"))
      return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// One request to the public API, read to its end.
std::string ask(std::uint16_t port) {
  const std::string body =
      R"({"backend":"local","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
      R"("messages":[{"role":"user","content":"What does the page say?"}]})";
  const std::string request =
      "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + site +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    (void)!::write(fd, request.data(), request.size());
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
      reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

struct ServeRun {
  Run ready;
  Run answered;
  std::string reply;
};

// serve until "Listening on", then one question answered, then stopped.
ServeRun runServe(const std::string &binary, const Home &home) {
  const auto start = Clock::now();
  const auto [pid, fromChild] = spawnReading(
      {binary, "serve", "--port", "0", "--ask-in", "terminal"}, home.environment(), true);
  std::string seen;
  char chunk[4096];
  std::size_t at = std::string::npos;
  while ((at = seen.find("Listening on 127.0.0.1:")) == std::string::npos ||
         seen.find(',', at) == std::string::npos) {
    const ssize_t n = ::read(fromChild, chunk, sizeof chunk);
    if (n <= 0)
      break;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  ServeRun out;
  out.ready.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.ready.peakMiB = highWaterMiB(pid);
  if (at != std::string::npos) {
    const std::size_t p = at + std::strlen("Listening on 127.0.0.1:");
    const auto port = static_cast<std::uint16_t>(std::stoi(seen.substr(p)));
    const auto asked = Clock::now();
    out.reply = ask(port);
    out.answered.seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    out.answered.peakMiB = highWaterMiB(pid);
  } else {
    std::cerr << "serve did not start: " << seen << "\n";
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fromChild);
  return out;
}

// ---- The table ---------------------------------------------------------------------------

struct Row {
  std::string what;
  std::vector<std::string> words; // the program's arguments; empty for serve's rows
  int status = 0;                   // its exit status when it does what it should
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::path copyHome(const Home &from, const fs::path &to) {
  fs::remove_all(to);
  fs::copy(from.root, to, fs::copy_options::recursive);
  return to;
}

struct Options {
  std::string binary;
  std::optional<std::string> compareWith;
  int runs = 3;
};

// `wc -l` on the file, the median of the runs.
Run wcLines(const Home &home, int runs) {
  std::vector<double> times, peaks;
  for (int r = 0; r < runs; ++r) {
    Run wc = runChild({"wc", "-l", home.history().string()}, home.environment(), {});
    times.push_back(wc.seconds);
    peaks.push_back(wc.peakMiB);
  }
  return Run{median(times), median(peaks), 0, {}};
}

// Where the runs of a command take place: each on a fresh copy of the home, so that what one
// run appends never reaches the next; or, for a home too large to copy again and again, on the
// home itself, its history cut back to its size after each run (a run only appends to it).
struct Place {
  const Home &base;
  fs::path work;
  bool inPlace = false;

  Home take() const { return inPlace ? base : Home{copyHome(base, work / "run")}; }
  void restore(std::uintmax_t size) const {
    if (!inPlace)
      return;
    const auto now = fs::file_size(base.history());
    if (now < size) {
      std::cerr << "a run rewrote the history, which can no longer be measured in place\n";
      std::exit(1);
    }
    if (now != size)
      fs::resize_file(base.history(), size);
  }
};

// serve's start, the median of the runs.
ServeRun serveMedian(const std::string &binary, const Place &place, int runs) {
  std::vector<double> ready, readyPeak, answered, answeredPeak;
  const auto size = fs::file_size(place.base.history());
  for (int r = 0; r < runs; ++r) {
    Home home = place.take();
    ServeRun s = runServe(binary, home);
    place.restore(size);
    if (!s.reply.starts_with("HTTP/1.1 200"))
      std::cerr << "the question was not answered: " << s.reply.substr(0, 200) << "\n";
    ready.push_back(s.ready.seconds);
    readyPeak.push_back(s.ready.peakMiB);
    answered.push_back(s.answered.seconds);
    answeredPeak.push_back(s.answered.peakMiB);
  }
  ServeRun out;
  out.ready = Run{median(ready), median(readyPeak), 0, {}};
  out.answered = Run{median(answered), median(answeredPeak), 0, {}};
  return out;
}

// A command with no gateway running, the median of the runs.
Run commandMedian(const std::string &binary, const Place &place, const Row &row, int runs) {
  std::vector<double> times, peaks;
  const auto size = fs::file_size(place.base.history());
  for (int r = 0; r < runs; ++r) {
    Home home = place.take();
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    // To /dev/null, as jq's output goes.
    Run run = runChild(argv, home.environment(), {});
    place.restore(size);
    if (run.status != row.status)
      std::cerr << row.what << ": exit " << run.status << "\n";
    times.push_back(run.seconds);
    peaks.push_back(run.peakMiB);
  }
  return Run{median(times), median(peaks), 0, {}};
}

int smallLines(const Options &options, const fs::path &work, const ModelServer &model,
               const std::optional<std::string> &keepHome) {
  const std::string &binary = options.binary;
  const int runs = options.runs;
  const std::optional<std::string> &compareWith = options.compareWith;
  Home base{work / "base"};
  const std::string config = configText(model.url(), false);
  writeText(base.config(), config);
  writeHistory(base, config);
  const auto size = fs::file_size(base.history());
  std::ifstream lines(base.history());
  const auto lineCount = std::count(std::istreambuf_iterator<char>(lines), {}, '\n');
  std::cout << "\n== small lines\nhistory: " << size << " bytes, " << lineCount << " lines, "
            << questions << " answered questions\n";
  const std::string ref = refOf(questions - 10);
  // Found at once, yet every line after it is read too: a line that does not read counts
  // wherever it stands.
  const std::string early = refOf(10);
  if (keepHome) {
    fs::copy(base.root, *keepHome, fs::copy_options::recursive);
    std::cout << "home: " << *keepHome << ", a ref near the end: " << ref << "\n";
    return 0;
  }

  const std::vector<Row> rows{
      {"log (last 50)", {"log"}},
      {"log --json --limit 1000000000", {"log", "--json", "--limit", "1000000000"}},
      {"permissions", {"permissions"}},
      {"explain REF (near the end)", {"explain", ref}},
      {"explain REF (near the start)", {"explain", early}},
      {"screen-test --ref REF (at the start)", {"screen-test", "--ref", early}},
      // With no gateway running, status says so and fails.
      {"status", {"status"}, 1},
  };

  // jq on the same file, in the same run.
  std::vector<double> jqTimes, jqPeaks;
  for (int r = 0; r < runs; ++r) {
    Run jq = runChild({"jq", "-c", ".", base.history().string()}, base.environment(), {});
    if (jq.status != 0) {
      std::cerr << "jq failed\n";
      return 1;
    }
    jqTimes.push_back(jq.seconds);
    jqPeaks.push_back(jq.peakMiB);
  }
  const double jqTime = median(jqTimes);

  std::printf("\n%-36s %10s %12s %12s\n", "what", "time (s)", "peak (MiB)", "time / jq");
  const auto print = [&](const std::string &what, double t, double m) {
    std::printf("%-36s %10.3f %12.1f %12.2f\n", what.c_str(), t, m, t / jqTime);
  };
  print("jq -c . (the file)", jqTime, median(jqPeaks));

  const Run wc = wcLines(base, runs);
  print("wc -l (the file)", wc.seconds, wc.peakMiB);
  {
    const ServeRun s = serveMedian(binary, Place{base, work}, runs);
    print("serve until \"Listening on\"", s.ready.seconds, s.ready.peakMiB);
    print("serve, one answered question", s.answered.seconds, s.answered.peakMiB);
  }
  for (const Row &row : rows) {
    const Run run = commandMedian(binary, Place{base, work}, row, runs);
    print(row.what, run.seconds, run.peakMiB);
  }
  {
    std::vector<double> times, peaks;
    for (int r = 0; r < runs; ++r) {
      Home home{copyHome(base, work / "compact")};
      writeText(home.config(), configText(model.url(), true));
      Run run = runChild({binary, "compact"}, home.environment(), work / "out");
      if (run.status != 0)
        std::cerr << "compact: exit " << run.status << "\n";
      times.push_back(run.seconds);
      peaks.push_back(run.peakMiB);
    }
    print("compact (texts stripped, usage dropped)", median(times), median(peaks));
  }

  int different = 0;
  if (compareWith) {
    std::cout << "\nThe same commands with " << *compareWith << ":\n";
    std::vector<Row> compared = rows;
    compared.push_back({"log --without-text --limit 1000000000",
                        {"log", "--without-text", "--limit", "1000000000"}});
    compared.push_back({"log --site --limit 100", {"log", "--site", site, "--limit", "100"}});
    for (const Row &row : compared) {
      std::string outs[2];
      const std::string binaries[2] = {*compareWith, binary};
      for (int b = 0; b < 2; ++b) {
        Home home{copyHome(base, work / "compare")};
        std::vector<std::string> argv{binaries[b]};
        argv.insert(argv.end(), row.words.begin(), row.words.end());
        outs[b] = runChild(argv, home.environment(), work / "out", true).out;
      }
      const bool same = outs[0] == outs[1];
      different += same ? 0 : 1;
      std::printf("  %-40s %s (%zu bytes)\n", row.what.c_str(), same ? "same" : "DIFFERENT",
                  outs[1].size());
    }
    std::string histories[2], outs[2];
    const std::string binaries[2] = {*compareWith, binary};
    for (int b = 0; b < 2; ++b) {
      Home home{copyHome(base, work / "compare")};
      writeText(home.config(), configText(model.url(), true));
      outs[b] = runChild({binaries[b], "compact"}, home.environment(), work / "out", true).out;
      histories[b] = fileBytes(home.history());
    }
    // The compacted histories differ only in the times of the runs' own events.
    const auto withoutRunEvents = [](const std::string &text) {
      std::string out;
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line))
        if (line.find(R"("event":"gateway-started")") == std::string::npos &&
            line.find(R"("event":"config-probed")") == std::string::npos &&
            line.find(R"("event":"config-loaded")") == std::string::npos)
          out += line + "\n";
      return out;
    };
    const bool sameHistory = withoutRunEvents(histories[0]) == withoutRunEvents(histories[1]);
    const bool sameOut = outs[0] == outs[1];
    different += (sameHistory ? 0 : 1) + (sameOut ? 0 : 1);
    std::printf("  %-40s %s\n", "compact: its sentence", sameOut ? "same" : "DIFFERENT");
    std::printf("  %-40s %s (%zu bytes)\n", "compact: the history",
                sameHistory ? "same" : "DIFFERENT", histories[1].size());
  }
  return different;
}

int largeLines(const Options &options, const fs::path &work, const ModelServer &model,
               const std::optional<std::string> &keepHome) {
  const int runs = options.runs;
  Home base{work / "large"};
  const std::string config = configText(model.url(), false, {site, otherSite});
  writeText(base.config(), config);
  const auto written = Clock::now();
  writeLargeHistory(base, config);
  const double writing = std::chrono::duration<double>(Clock::now() - written).count();
  const auto size = fs::file_size(base.history());
  std::size_t lineCount = 0, longest = 0;
  {
    std::ifstream in(base.history(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      ++lineCount;
      longest = std::max(longest, line.size());
    }
  }
  std::printf("\n== large lines\nhistory: %ju bytes, %zu lines, the longest %.1f MiB "
              "(written in %.1f s)\n",
              static_cast<std::uintmax_t>(size), lineCount,
              static_cast<double>(longest) / (1 << 20), writing);
  if (keepHome) {
    fs::copy(base.root, *keepHome, fs::copy_options::recursive);
    std::cout << "home: " << *keepHome << "\n";
    return 0;
  }
  // jq takes about a minute on the whole file: it reads its first lines, an eighth of the file
  // or a little more, once, and its time is scaled to the whole by the bytes.
  const fs::path part = work / "part.jsonl";
  std::uintmax_t partBytes = 0;
  {
    std::ifstream in(base.history(), std::ios::binary);
    std::ofstream out(part, std::ios::binary);
    std::string line;
    while (partBytes < size / 8 && std::getline(in, line)) {
      out << line << '\n';
      partBytes += line.size() + 1;
    }
  }
  Run jq = runChild({"jq", "-c", ".", part.string()}, base.environment(), {});
  if (jq.status != 0) {
    std::cerr << "jq failed\n";
    return 1;
  }
  const double scale = static_cast<double>(size) / static_cast<double>(partBytes);
  const double jqTime = jq.seconds * scale;
  const Run wc = wcLines(base, runs);
  std::printf("\n%-36s %10s %12s %12s %12s\n", "what", "time (s)", "peak (MiB)", "time / jq",
              "time / wc");
  const auto print = [&](const std::string &what, double t, double m) {
    std::printf("%-36s %10.3f %12.1f %12.3f %12.2f\n", what.c_str(), t, m, t / jqTime,
                t / wc.seconds);
  };
  print("jq -c . (scaled, see below)", jqTime, jq.peakMiB);
  print("wc -l (the file)", wc.seconds, wc.peakMiB);
  const Place place{base, work, true};
  const ServeRun s = serveMedian(options.binary, place, runs);
  print("serve until \"Listening on\"", s.ready.seconds, s.ready.peakMiB);
  print("serve, one answered question", s.answered.seconds, s.answered.peakMiB);
  const std::vector<Row> rows{
      {"status (no gateway)", {"status"}, 1},
      {"permissions (no gateway)", {"permissions"}},
      {"log --json --limit 5 (no gateway)", {"log", "--json", "--limit", "5"}},
  };
  for (const Row &row : rows) {
    const Run run = commandMedian(options.binary, place, row, runs);
    print(row.what, run.seconds, run.peakMiB);
  }
  std::printf("(jq read the first %ju bytes, %.1f%% of the file, once, in %.2f s; its time is "
              "scaled by %.2f)\n",
              static_cast<std::uintmax_t>(partBytes), 100.0 / scale, jq.seconds, scale);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 3 && std::string(argv[1]) == "--measure")
    return measure(argc, argv);
  Options options;
  options.binary = (fs::read_symlink("/proc/self/exe").parent_path() / "marrowvane-gateway");
  std::optional<std::string> keepHome;
  std::string shape = "both";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc)
      options.binary = argv[++i];
    else if (a == "--compare" && i + 1 < argc)
      options.compareWith = argv[++i];
    else if (a == "--home-only" && i + 1 < argc)
      keepHome = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      options.runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--shape" && i + 1 < argc &&
             (std::string(argv[i + 1]) == "small" || std::string(argv[i + 1]) == "large" ||
              std::string(argv[i + 1]) == "both"))
      shape = argv[++i];
    else {
      std::cerr << "usage: " << argv[0]
                << " [--binary PATH] [--compare OLD_BINARY] [--runs N] [--home-only DIR]"
                   " [--shape small|large|both]\n";
      return 2;
    }
  }
  if (keepHome && shape == "both")
    shape = "small";
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern = (fs::temp_directory_path() / "mv-history-scale-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  ModelServer model;
  int different = 0;
  if (shape != "large")
    different += smallLines(options, work, model, keepHome);
  if (shape != "small")
    different += largeLines(options, work, model, keepHome);
  fs::remove_all(work);
  return different == 0 ? 0 : 1;
}
