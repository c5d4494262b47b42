// The views whose answer is small, on a large history, with the gateway running: a history of
// about 1.86 GB in 369 lines (two sites' questions of 2 to 26 MB, each recorded with its
// conversation) is written into a home of its own, the built program serves on it, and
// `permissions`, `log --json --limit 5` (with and without a site) and `status` are run as a
// person runs them, through the control socket, several times each, with the time and the peak
// memory of the command's own process.
//
//   bench_HistoryViewsBench [--binary PATH] [--runs N] [--home DIR]
//
// With `--home`, the home is DIR, its history written only when there is none, and kept after
// the run: a profiler can then be pointed at a gateway serving on it.

#include "Gateway/Config.hpp"
#include "Gateway/Decider.hpp"
#include "Gateway/Event/Line.hpp"
#include "ProgramHome.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace gateway;
using Clock = std::chrono::steady_clock;

constexpr int questionCount = 122; // three lines each, behind the start's three
const char *const sites[] = {"https://a.test", "https://b.test"};

using bench::Home;

const std::string configBytes = R"({"version": 1,
  "backends": [{"label": "local", "protocol": "openai", "url": "http://127.0.0.1:9/v1"}],
  "policies": {"open": {}},
  "scopes": {"strict": {"policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "local", "scope": "strict"}]},
            {"origin": "https://b.test", "grants": [{"backend": "local", "scope": "strict"}]}]}
)";

// Words and blanks only: nothing in them is escaped, so a question's line is its event encoded
// around a marker, with the marker's place filled from one long text.
std::string longProse(std::size_t bytes) {
  static const char *const words[] = {"please", "summarise", "the",    "page",  "about", "gardens",
                                      "and",    "what",      "does",   "it",    "say",   "of",
                                      "rain",   "in",        "spring", "roses", "soil",  "water"};
  std::mt19937_64 rng(7);
  std::string s;
  s.reserve(bytes + 16);
  while (s.size() < bytes) {
    s += words[rng() % std::size(words)];
    s += ' ';
  }
  s.resize(bytes);
  return s;
}

void writeHistory(const Home &home) {
  fs::create_directories(home.config().parent_path());
  std::ofstream(home.config(), std::ios::binary) << configBytes;
  auto config = decodeConfig(configBytes);
  if (!config) {
    std::cerr << config.error() << "\n";
    std::exit(1);
  }
  fs::create_directories(home.history().parent_path());
  std::ofstream out(home.history(), std::ios::binary);
  UtcTime t = utcTime(2026, 1, 1, 0, 0, 0);
  for (const Event &e : std::vector<Event>{GatewayStarted{t, programBuild()},
                                           ConfigLoaded{t, FromFile{home.config()}, *config},
                                           ConfigProbed{t, home.config(), Writable{}}})
    out << encodeEvent(e) << '\n';
  constexpr std::size_t most = 26'000'000, least = 2'000'000;
  const std::string text = longProse(most);
  const std::string marker = "@@text@@";
  const BackendLabel backend{"local"};
  const ScopeName scope{"strict"};
  std::mt19937_64 rng(11);
  for (int n = 0; n < questionCount; ++n) {
    t = timeAfter(t, Duration::fromPicoseconds(60'000'000'000'000));
    const Origin origin = *parseOrigin(sites[n % 2]);
    const std::size_t bytes = least + rng() % (most - least);
    const Ref ref{"r" + std::to_string(1'000'000 + n)};
    std::string judged =
        encodeEvent(RequestJudged{t, origin, backend, Ruling::Allowed,
                                  Screening{ref,
                                            scope,
                                            std::nullopt,
                                            {Turn{Speaker::SystemSpeaker, "Answer as JSON."},
                                             Turn{Speaker::UserSpeaker, marker}},
                                            {}}});
    const auto at = judged.find(marker);
    out << encodeEvent(RequestAdmitted{t, origin, backend, scope, {}}) << '\n';
    out.write(judged.data(), static_cast<std::streamsize>(at));
    out.write(text.data(), static_cast<std::streamsize>(bytes));
    out << std::string_view(judged).substr(at + marker.size()) << '\n';
    out << encodeEvent(RequestFinished{t, origin, backend, Answered{},
                                       static_cast<std::int64_t>(bytes), 7, 900})
        << '\n';
  }
}

// ---- Children ----------------------------------------------------------------------------

using bench::cStrings;

// Starts the program with its input from /dev/null and its output to `out` (and its errors to
// `err`).
pid_t start(std::vector<std::string> argv, std::vector<std::string> env, const char *out,
            const char *err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return bench::spawnWith(std::move(argv), std::move(env), actions);
}

struct Timed {
  double seconds = 0;
  double peakMiB = 0; // the command's own, this small program's counted in
  int status = -1;
};

Timed timed(const std::vector<std::string> &argv, const Home &home, const fs::path &out) {
  const auto begun = Clock::now();
  const pid_t pid = start(argv, home.environment(), out.c_str(), "/dev/null");
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Timed t;
  t.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  t.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return t;
}

std::string fileText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

int main(int argc, char **argv) {
  std::string binary = fs::read_symlink("/proc/self/exe").parent_path() / "marrowvane-gateway";
  int runs = 5;
  std::string kept;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc)
      binary = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--home" && i + 1 < argc)
      kept = argv[++i];
    else {
      std::cerr << "usage: " << argv[0] << " [--binary PATH] [--runs N] [--home DIR]\n";
      return 2;
    }
  }
  std::string pattern = (fs::temp_directory_path() / "mv-history-views-XXXXXX").string();
  if (!kept.empty()) {
    pattern = fs::absolute(kept).string();
    fs::create_directories(pattern);
  } else if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const Home home{pattern};
  // Written by a child of its own, so that the text it holds counts in no command's peak.
  const auto written = Clock::now();
  if (!kept.empty() && fs::exists(home.history())) {
  } else if (const pid_t child = ::fork(); child == 0) {
    writeHistory(home);
    std::_Exit(0);
  } else {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (status != 0)
      return 1;
  }
  std::printf("history: %ju bytes, %d lines, written in %.1f s\n",
              static_cast<std::uintmax_t>(fs::file_size(home.history())), 3 + 3 * questionCount,
              std::chrono::duration<double>(Clock::now() - written).count());

  const fs::path served = home.root / "serve.out";
  const auto begun = Clock::now();
  const pid_t gateway = start({binary, "serve", "--port", "0", "--ask-in", "terminal"},
                              home.environment(), served.c_str(), served.c_str());
  while (fileText(served).find("Listening on") == std::string::npos) {
    if (::waitpid(gateway, nullptr, WNOHANG) != 0) {
      std::cerr << "serve ended: " << fileText(served) << "\n";
      return 1;
    }
    ::usleep(5000);
  }
  std::printf("serve until \"Listening on\": %.2f s\n\n",
              std::chrono::duration<double>(Clock::now() - begun).count());

  struct Row {
    std::string what;
    std::vector<std::string> words;
  };
  const std::vector<Row> rows{
      {"permissions", {"permissions"}},
      {"log --json --limit 5", {"log", "--json", "--limit", "5"}},
      {"log --json --limit 5 --site", {"log", "--json", "--limit", "5", "--site", sites[1]}},
      {"log --limit 5 --site (in words)", {"log", "--limit", "5", "--site", sites[0]}},
      {"status", {"status"}},
  };
  std::printf("%-34s %10s %10s %12s %12s\n", "with the gateway running", "median (s)", "max (s)",
              "peak (MiB)", "output (B)");
  int failed = 0;
  for (const Row &row : rows) {
    std::vector<double> times;
    double peak = 0;
    std::uintmax_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
      std::vector<std::string> words{binary};
      words.insert(words.end(), row.words.begin(), row.words.end());
      const fs::path out = home.root / "out";
      const Timed t = timed(words, home, out);
      if (t.status != 0) {
        std::cerr << row.what << ": exit " << t.status << "\n";
        ++failed;
      }
      times.push_back(t.seconds);
      peak = std::max(peak, t.peakMiB);
      bytes = fs::file_size(out);
    }
    std::sort(times.begin(), times.end());
    std::printf("%-34s %10.3f %10.3f %12.1f %12ju\n", row.what.c_str(), times[times.size() / 2],
                times.back(), peak, bytes);
  }
  ::kill(gateway, SIGTERM);
  ::waitpid(gateway, nullptr, 0);
  if (kept.empty())
    fs::remove_all(home.root);
  return failed == 0 ? 0 : 1;
}
