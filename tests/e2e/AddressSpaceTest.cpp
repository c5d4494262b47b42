// serve under limits of its address space (ulimit -v) and of its data (ulimit -d), from above
// what it takes idle to far below it: under each, either it says in one sentence of its own that
// it cannot start serving, naming that limit, and ends with status 1, having said nothing of
// listening, or it says it listens and then serves everything: a page's screened question, and
// the `status` and `permissions` commands. Never a signal. Nothing it needs to work starts, or
// first takes its allocator's room, after the line.

#include "Home.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace e2e;

// What the libraries and the system say on their own, which a person should never be left with.
const char *const bareTexts[] = {"std::",
                                 "bad_alloc",
                                 "Resource temporarily unavailable",
                                 "Cannot allocate memory",
                                 "terminate called",
                                 "the control channel stopped"};

constexpr std::uint64_t mib = 1 << 20;

// While it stands, what this thread starts runs on the first CPU of those it may use: a gateway
// there runs as few loops and workers as it ever does, whatever the machine.
class OnOneCpu {
public:
  OnOneCpu() {
    CPU_ZERO(&before_);
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0)
      return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCpu() {
    if (pinned_)
      (void)::sched_setaffinity(0, sizeof before_, &before_);
  }
  OnOneCpu(const OnOneCpu &) = delete;
  OnOneCpu &operator=(const OnOneCpu &) = delete;
  bool pinned() const { return pinned_; }

private:
  cpu_set_t before_;
  bool pinned_ = false;
};

class ServeUnderLimit : public AddressSpaceHome {
protected:
  // Pages of https://b.test ask the backend "plain" of `model`, each question screened by a
  // patterns screener first.
  void configure(const llm::testing::FakeModelServer &model) const {
    writeFile(config, R"({"version": 1,
  "backends": [{"label": "plain", "protocol": "openai", "url": ")" +
                          model.url("/v1") + R"("}],
  "screeners": {"p": {"kind": "patterns", "categories": {"secret": ["password"]}}},
  "policies": {"careful": {"rules": [{"screener": "p", "category": "secret", "threshold": 0.5,
                                      "action": "block"}]}},
  "scopes": {"strict": {"policy": "careful"}},
  "sites": [{"origin": "https://b.test", "grants": [{"backend": "plain", "scope": "strict"}]}]}
)");
  }

  // Its address space and its data once it serves, idle.
  struct Idle {
    std::uint64_t space = 0, data = 0;
  };
  Idle idleSizes() {
    Serving unbounded(environment());
    EXPECT_TRUE(unbounded.listening()) << unbounded.program().err;
    const Idle idle{addressSpaceOf(unbounded.program().pid()),
                    statusBytes(unbounded.program().pid(), "VmData")};
    unbounded.stop();
    return idle;
  }

  // The limits, as `ulimit` takes them.
  struct Limit {
    const char *option; // "-v" or "-d"
    std::uint64_t bytes;
    std::string before = {}; // another limit set first
  };

  // What the last start that did not serve said, for a failure's message.
  std::string refusal;

  // Serves under the limit: whether it said it listens. Having said so, it must serve a screened
  // question and both commands; otherwise it must have ended with status 1 and its one sentence,
  // which names that limit and no other.
  bool servesUnder(Limit limit) {
    const std::string shell = (limit.before.empty() ? "" : limit.before + " && ") + "ulimit " +
                              limit.option + " " + std::to_string(limit.bytes / 1024);
    const std::string at = "under " + shell;
    Serving gateway(environment(), std::nullopt, shell);
    if (gateway.listening()) {
      const std::string question =
          R"({"backend":"plain","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
          R"("messages":[{"role":"user","content":"Say a."}]})";
      // Enough one after another for each of its loops to take one: each loop's first question
      // must find its room as the first loop's does.
      for (int i = 0; i < 40; ++i) {
        const std::string answer =
            pageAsks(gateway.port, "https://b.test", "POST", "/v1/ask", question);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 "))
            << at << ", question " << i << ": " << answer;
        EXPECT_TRUE(answer.ends_with(R"({"content":"{\"b\":3}"})"))
            << at << ", question " << i << ": " << answer;
      }
      const Outcome status = run({"status"});
      EXPECT_EQ(status.status, 0) << at << ": " << status.err;
      EXPECT_TRUE(status.out.starts_with("Running")) << at << ": " << status.out;
      const Outcome permissions = run({"permissions"});
      EXPECT_EQ(permissions.status, 0) << at << ": " << permissions.err;
      EXPECT_NE(permissions.out.find("https://b.test"), std::string::npos)
          << at << ": " << permissions.out;
      EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << at << ": " << gateway.program().err;
      EXPECT_EQ(gateway.program().err, "") << at;
      return true;
    }
    const int status = gateway.program().wait();
    const std::string &err = gateway.program().err;
    refusal = at + ": " + err;
    EXPECT_EQ(status, 1) << at << ": " << err;
    EXPECT_EQ(gateway.program().out.find("Listening on"), std::string::npos) << at;
    EXPECT_TRUE(err.starts_with("Cannot start serving: ")) << at << ": " << err;
    EXPECT_TRUE(err.ends_with(".\n") && err.find('\n') == err.size() - 1) << at << ": " << err;
    for (const char *bare : bareTexts)
      EXPECT_EQ(err.find(bare), std::string::npos) << at << ": " << err;
    const bool data = std::string_view(limit.option) == "-d";
    EXPECT_EQ(err.find("ulimit -d") != std::string::npos, data) << at << ": " << err;
    EXPECT_EQ(err.find("ulimit -v") != std::string::npos, !data) << at << ": " << err;
    return false;
  }
};

TEST_F(ServeUnderLimit, EitherServesEverythingOrSaysItCannotStart) {
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  configure(model);
  const std::uint64_t idle = idleSizes().space;
  ASSERT_GT(idle, 0u);
  // Just above its idle size; about one thread's allocator room and stack below it, where a
  // thread started after the line would fail; then ever further down, to where only the loading
  // of the program and its libraries fits.
  EXPECT_TRUE(servesUnder({"-v", idle + mib})) << "does not serve in its own idle address space";
  for (const std::uint64_t limit :
       {idle - mib, idle - 34 * mib, idle - 68 * mib, idle * 3 / 4, idle / 2, idle / 8})
    servesUnder({"-v", limit});
  EXPECT_FALSE(servesUnder({"-v", idle / 4})) << "serves in a quarter of its idle address space";
  EXPECT_FALSE(servesUnder({"-v", 96 * mib}));
}

// The data limit counts what is written to, not what is reserved: it binds at other places than
// the address space's, among them a thread's stack and the allocator's first use of its room.
TEST_F(ServeUnderLimit, UnderADataLimitEitherServesOrNamesIt) {
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  configure(model);
  const std::uint64_t idle = idleSizes().data;
  ASSERT_GT(idle, 0u);
  // Under a data limit each loop commits its first megabyte beyond its first block before
  // serving (a megabyte a CPU, 16 at most), beside what the start takes for a moment.
  EXPECT_TRUE(servesUnder({"-d", idle * 2})) << "does not serve with twice its idle data";
  EXPECT_TRUE(servesUnder({"-d", idle + 64 * mib})) << refusal;
  for (const std::uint64_t limit :
       {idle + mib, idle - mib, idle - 8 * mib, idle * 3 / 4, idle / 2,
        std::uint64_t{105'000} << 10, std::uint64_t{100'000} << 10, std::uint64_t{95'000} << 10,
        std::uint64_t{80'000} << 10, std::uint64_t{60'000} << 10})
    servesUnder({"-d", limit});
  EXPECT_FALSE(servesUnder({"-d", 40 * mib})) << "serves with 40 MiB of data";
  // On one CPU, where its few loops share what is left, from just below its idle data upwards,
  // half a megabyte at a time: where it starts, the question of every loop is answered.
  {
    const OnOneCpu one;
    ASSERT_TRUE(one.pinned());
    const std::uint64_t alone = idleSizes().data;
    ASSERT_GT(alone, 0u);
    for (std::uint64_t limit = alone - 2 * mib; limit < alone + 6 * mib; limit += mib / 2)
      servesUnder({"-d", limit});
    // From just above where its libraries load, 4 MiB at a time and twice at each: wherever
    // memory runs out on the way to the line, on whichever thread (the first enclosure's try
    // has one of its own), the sentence, never an exception that ends the program.
    for (std::uint64_t limit = 36 * mib; limit < alone - 2 * mib; limit += 4 * mib)
      for (int start = 0; start < 2; ++start)
        servesUnder({"-d", limit});
    EXPECT_TRUE(servesUnder({"-d", alone * 2})) << "does not serve on one CPU with twice its idle";
  }
  // Under a limit of the address space as well, the room kept for threads counts as data at
  // once: it fits, or the data limit is named.
  const std::string space = "ulimit -v " + std::to_string((idleSizes().space + 64 * mib) / 1024);
  EXPECT_TRUE(servesUnder({"-d", std::uint64_t{4} << 30, space}));
  EXPECT_FALSE(servesUnder({"-d", idle * 2, space}));
  // Below what the program's libraries take as they load, one of them may say its own words
  // first; the program's last line still names the limit, and it ends with status 1.
  Serving tiny(environment(), std::nullopt, "ulimit -d 16384");
  EXPECT_FALSE(tiny.listening());
  EXPECT_EQ(tiny.program().wait(), 1) << tiny.program().err;
  const std::string &err = tiny.program().err;
  EXPECT_NE(err.substr(err.rfind('\n', err.size() - 2) + 1).find("(ulimit -d) is too small"),
            std::string::npos)
      << err;
}

// Under a limit of the processes (ulimit -u, which binds a user other than root), from one that
// leaves no thread to start to one short of what serve starts: it ends with status 1, its last
// line a sentence that names that limit, never memory, and no bare words of the system. (The
// user's other processes count too: where they leave no process for the supervisor of serve's
// programs, a line says so first.)
TEST_F(ServeUnderLimit, UnderAProcessLimitNamesIt) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "the limit binds only a user other than root, which only root becomes here";
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  configure(model);
  fs::create_directories(home / "state");
  giveHomeToNobody();
  for (const int processes : {2, 8, 32}) {
    const std::string at = "under ulimit -u " + std::to_string(processes);
    Serving gateway(environment(), std::nullopt,
                    std::string("exec ") + asNobody + " /bin/bash -c 'ulimit -u " +
                        std::to_string(processes) + R"( && exec "$0" "$@"' "$0" "$@")");
    ASSERT_FALSE(gateway.listening()) << at;
    EXPECT_EQ(gateway.program().wait(), 1) << at << ": " << gateway.program().err;
    const std::string &err = gateway.program().err;
    const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_NE(last.find("ulimit -u"), std::string::npos) << at << ": " << err;
    EXPECT_EQ(last.find("memory"), std::string::npos) << at << ": " << err;
    for (const char *bare : bareTexts)
      EXPECT_EQ(last.find(bare), std::string::npos) << at << ": " << err;
  }
}

} // namespace
