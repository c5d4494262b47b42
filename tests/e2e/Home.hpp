#pragma once

// What the end-to-end tests share: a home of the test's own (HOME and the XDG folders in a
// temporary folder), the built program run to its end or kept running in the background, and
// a page's plain HTTP request to a loopback port.

#include "../../carriers/test/Fixtures/FakeModelServer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

// MV_SANITIZED: built with a sanitizer, whose own memory does not run under a small address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MV_SANITIZED 1
#endif
#endif

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Whether a folder of staged files ("marrowvane-staged...") is left in the temporary folder.
inline bool stagedFolderIn(const fs::path &tmp) {
  for (const auto &entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().starts_with("marrowvane-staged"))
      return true;
  return false;
}

// The folders that runs leave in the temporary folder ("marrowvane-staged...",
// "marrowvane-runs..."), by name: none once serve has ended, however it ended.
inline std::vector<std::string> runFoldersIn(const fs::path &tmp) {
  std::vector<std::string> found;
  for (const auto &entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().starts_with("marrowvane-"))
      found.push_back(entry.path().filename());
  return found;
}

// A size of /proc/PID/status ("VmSize", "VmRSS"), in bytes.
inline std::uint64_t statusBytes(pid_t pid, const std::string &field) {
  const std::string status = readFile(fs::path("/proc") / std::to_string(pid) / "status");
  const std::size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + field.size() + 2)) * 1024;
}

// The program's address space now, as a base for the limit it is then run under.
inline std::uint64_t addressSpaceOf(pid_t pid) { return statusBytes(pid, "VmSize"); }

// Each line with the time in front cut off (it is the clock's): "2026-01-31 23:59:59" and two
// blanks must stand there.
inline std::string withoutTimes(const std::string &text) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )");
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    out += line.substr(21) + "\n";
  }
  return out;
}

// The times in a text replaced by "T", in either of the two forms the program writes:
// "2026-01-31 23:59:59" (and a fraction) and "2026-01-31T23:59:59.25Z".
inline std::string timesAsT(const std::string &text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d( |T)\d\d:\d\d:\d\d(\.\d+)?Z?)");
  return std::regex_replace(text, stamp, "T");
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The built program started with these words in this environment, no shell between. Standard
// input is `input` (then closed) unless `keepInput`, in which case the test writes to it;
// both outputs are read on pipes.
class Program {
public:
  // With `addressSpace`, the program runs under that limit of its address space (in bytes), as
  // `ulimit -v` sets it; with `prelude`, after those shell commands (other limits, a cgroup).
  Program(const std::vector<std::string> &words, const std::vector<std::string> &environment,
          const std::string &input = {}, std::optional<std::uint64_t> addressSpace = std::nullopt,
          const std::string &prelude = {}) {
    std::vector<std::string> args{MV_PROGRAM};
    std::string shell = prelude;
    if (addressSpace)
      shell += (shell.empty() ? "" : " && ") + std::string("ulimit -v ") +
               std::to_string(*addressSpace / 1024);
    if (!shell.empty())
      args = {"/bin/sh", "-c", shell + " && exec \"$0\" \"$@\"", MV_PROGRAM};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<std::string> env = environment;
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    EXPECT_GT(pid_, 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The inputs the tests give are short: they fit in the pipe at once.
    if (!input.empty()) {
      EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    close(in[1]);
    fds_ = {out[0], err[0]};
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      (void)wait();
    }
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
  }

  // Reads both outputs until the standard output holds a line starting so, or the time runs
  // out or the program closes its outputs: that line.
  std::optional<std::string> lineStarting(std::string_view start,
                                          std::chrono::seconds within = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        if (end == std::string::npos)
          break;
        if (std::string_view(out).substr(at, end - at).starts_with(start))
          return out.substr(at, end - at);
        at = end + 1;
      }
      if (Clock::now() >= deadline || !readSome(deadline))
        return std::nullopt;
    }
  }

  void signal(int number) const { kill(pid_, number); }
  pid_t pid() const { return pid_; }

  // Reads everything to the end, then the exit status (128 + the signal for a signal).
  int wait() {
    if (!status_) {
      while (readSome(Clock::now() + std::chrono::seconds(60))) {
      }
      int raw = 0;
      waitpid(pid_, &raw, 0);
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return *status_;
  }

  std::string out, err;

private:
  // One read from whichever output has something; false once both are closed or at the
  // deadline.
  bool readSome(Clock::time_point deadline) {
    std::array<pollfd, 2> polled{pollfd{fds_[0], POLLIN, 0}, pollfd{fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0)
      return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(polled.data(), polled.size(), static_cast<int>(left)) <= 0)
      return false;
    std::array<std::string *, 2> into{&out, &err};
    for (std::size_t i = 0; i < polled.size(); ++i)
      if (fds_[i] >= 0 && polled[i].revents) {
        std::array<char, 4096> buffer{};
        const ssize_t n = read(fds_[i], buffer.data(), buffer.size());
        if (n > 0) {
          into[i]->append(buffer.data(), static_cast<std::size_t>(n));
        } else {
          close(fds_[i]);
          fds_[i] = -1;
        }
      }
    return true;
  }

  pid_t pid_ = -1;
  std::array<int, 2> fds_{-1, -1};
  std::optional<int> status_;
};

// Sends these bytes to the loopback port and reads until the server closes the connection
// (or a minute passes without a byte).
inline std::string httpExchange(std::uint16_t port, const std::string &bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return "connect failed";
  }
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  std::array<char, 4096> buffer{};
  for (ssize_t n = 0; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
    got.append(buffer.data(), static_cast<std::size_t>(n));
  close(fd);
  return got;
}

// One request from a page of `origin` to the public API; the whole answer.
inline std::string pageAsks(std::uint16_t port, const std::string &origin,
                            const std::string &method, const std::string &target,
                            const std::string &body) {
  return httpExchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nOrigin: " + origin + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
}

// A loopback stand-in for an OpenAI-compatible server (its base URL is url() + "/v1") that
// lists the model "m1" and answers every chat with `content`.
inline llm::testing::FakeModelServer::Handler openAIAnswering(std::string content) {
  return [content = std::move(content)](const llm::testing::ServerRequest &request) {
    if (request.target.ends_with("/models"))
      return llm::testing::ServerAnswer{200, R"({"object":"list","data":[{"id":"m1"}]})"};
    std::string body = R"({"choices":[{"message":{"role":"assistant","content":")";
    for (const char c : content) {
      if (c == '"' || c == '\\')
        body += '\\';
      body += c;
    }
    body += R"("},"finish_reason":"stop"}]})";
    return llm::testing::ServerAnswer{200, body};
  };
}

// The port of serve's "Listening on 127.0.0.1:PORT, ..." line.
inline std::uint16_t portOf(const std::string &line) {
  const std::size_t at = line.find("127.0.0.1:") + 10;
  return static_cast<std::uint16_t>(std::stoi(line.substr(at, line.find(',', at) - at)));
}

// What serve says at its start where runs cannot be enclosed (see `Home::refuseEnclosure`).
inline const std::string notEnclosedLine =
    "Runs are not enclosed: bwrap could not make a run's namespaces (bwrap: setting up uid map: "
    "Permission denied). Each run's processes are looked through instead; whatever its grant, a "
    "run reaches what you reach: your files, the network and your other processes alike.\n";

// The power that lets a stand-in agent's run write its marks.
inline const std::string marksPower = R"({"tool":"Write","in":["~/marks"]})";

inline const std::string noPersonLine =
    "No way to ask a person here: a site's request waits for permissions, allow or block --run.";

// A home of the test's own: the configuration file, the state folder and the history in it,
// and the program run there with PATH holding the home's bin folder first.
class Home : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mv-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
    bin = home / "bin";
    fs::create_directories(bin);
    state = home / "state" / "marrowvane-gateway";
    config = home / "config" / "marrowvane-gateway" / "config.json";
    history = state / "events.jsonl";
    marks = home / "marks";
    fs::create_directories(marks);
  }
  // A gateway ended by its terminal's end may still be closing its files.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  std::vector<std::string> environment() const {
    return {"HOME=" + home.string(), "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "PATH=" + bin.string() + ":/usr/bin:/bin"};
  }

  // Runs the program with these words to its end, `input` on its standard input.
  Outcome run(const std::vector<std::string> &words, const std::string &input = {}) const {
    Program program(words, environment(), input);
    Outcome outcome;
    outcome.status = program.wait();
    outcome.out = std::move(program.out);
    outcome.err = std::move(program.err);
    return outcome;
  }

  // A shell script on the home's PATH.
  void addProgram(const std::string &name, const std::string &script) const {
    const fs::path file = bin / name;
    writeFile(file, "#!/bin/sh\n" + script);
    fs::permissions(file, fs::perms::owner_all);
  }

  // Waits up to 10 s for a process that a run started, by the pid that the run told, to end
  // (gone, or a zombie not yet reaped); whether it did. An enclosed run tells the pid of its
  // own PID namespace: the process is the home's whose innermost pid that is.
  bool runProcessEnds(pid_t told) const {
    const std::string mark = std::string(1, '\0') + "HOME=" + home.string() + std::string(1, '\0');
    const auto running = [&] {
      for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
          continue;
        const std::string status = readFile(entry.path() / "status");
        const std::size_t at = status.find("\nNSpid:");
        if (at == std::string::npos)
          continue;
        const std::string line = status.substr(at + 8, status.find('\n', at + 1) - at - 8);
        const std::size_t last = line.find_last_of(" \t");
        if (line.substr(last == std::string::npos ? 0 : last + 1) != std::to_string(told) ||
            status.find("\nState:\tZ") != std::string::npos)
          continue;
        if ((std::string(1, '\0') + readFile(entry.path() / "environ")).find(mark) !=
            std::string::npos)
          return true;
      }
      return false;
    };
    for (int i = 0; i < 200; ++i) {
      if (!running())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A bubblewrap that cannot make a run's namespaces, as on a system that refuses unprivileged
  // user namespaces: serve then looks through its runs' processes instead of enclosing them.
  void refuseEnclosure() const {
    addProgram("bwrap", "echo 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
  }

  std::size_t historyLines() const {
    const std::string bytes = readFile(history);
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }

  // Where a stand-in agent leaves its marks for the test: a place that its grant writes
  // (`marksPower`), as an agent's run reaches nothing else of the home.
  fs::path home, bin, state, config, history, marks;
};

// A home for the tests that run the program under a small address space: skipped where a
// sanitizer's own memory would not fit in it.
class AddressSpaceHome : public Home {
protected:
  void SetUp() override {
    Home::SetUp();
#ifdef MV_SANITIZED
    GTEST_SKIP() << "the sanitizers' own memory does not run under a small address space; "
                    "the optimised build's tests run this";
#endif
  }
};

// The gateway serving in the home (serve --port 0 --ask-in terminal, no person at hand) until
// the test stops it or ends; `port` is its public API's.
class Serving {
public:
  explicit Serving(const std::vector<std::string> &environment,
                   std::optional<std::uint64_t> addressSpace = std::nullopt,
                   const std::string &prelude = {})
      : program_({"serve", "--port", "0", "--ask-in", "terminal"}, environment, {}, addressSpace,
                 prelude) {
    if (const auto listening = program_.lineStarting("Listening on "))
      port = portOf(*listening);
  }
  bool listening() const { return port != 0; }
  // Ends it as a termination request does: its exit status.
  int stop() {
    program_.signal(SIGTERM);
    return program_.wait();
  }
  Program &program() { return program_; }

  std::uint16_t port = 0;

private:
  Program program_;
};

// The schema of an agent's answer in the tests of agents through serve: one text.
inline const std::string agentAnswerSchema =
    R"({"name":"s","body":{"type":"object","properties":{"answer":{"type":"string"}},)"
    R"("required":["answer"]}})";

// A page's question to an agent's backend, its messages written as JSON.
inline std::string
agentQuestion(const std::string &backend,
              const std::string &messages = R"([{"role":"user","content":"Hi?"}])") {
  return R"({"backend":")" + backend + R"(","model":"sonnet","schema":)" + agentAnswerSchema +
         R"(,"messages":)" + messages + "}";
}

} // namespace e2e
