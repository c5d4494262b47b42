// serve under the limits a small container or a tight shell sets, as a user meets them: a
// memory cgroup that three large questions at once would overflow, an address space just above
// what serve takes idle with agents' runs asked at once, and few descriptors. serve lives
// through each; what does not fit is refused with a sentence that names what ran out, and the
// rest is answered.

#include "Home.hpp"
#include "Questions.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace e2e::questions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t mib = 1 << 20;

const std::string modelAnswer = R"({"content":"{\"b\":3}"})";
const std::string didNotFit =
    R"({"error":{"kind":"transport","message":"The answer did not fit in memory."}})";

// A memory cgroup of the test's own (v1 here, v2 where the system has only that), removed at the
// end; empty when none can be made (not root, no memory controller).
class MemoryCgroup {
public:
  explicit MemoryCgroup(std::uint64_t bytes) {
    const std::string name = "mv-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(bytes);
    for (const auto &[folder, limitFile] :
         {std::pair{fs::path("/sys/fs/cgroup/memory") / name, "memory.limit_in_bytes"},
          std::pair{fs::path("/sys/fs/cgroup") / name, "memory.max"}}) {
      std::error_code ec;
      if (!fs::is_directory(folder.parent_path(), ec) || ::mkdir(folder.c_str(), 0755) != 0)
        continue;
      folder_ = folder;
      if (!write(folder / limitFile, std::to_string(bytes)) ||
          !fs::exists(folder / "cgroup.procs")) {
        remove();
        return;
      }
      // No swap to fall back on: the limit is the memory's.
      if (fs::exists(folder / "memory.memsw.limit_in_bytes"))
        (void)write(folder / "memory.memsw.limit_in_bytes", std::to_string(bytes));
      if (fs::exists(folder / "memory.swap.max"))
        (void)write(folder / "memory.swap.max", "0");
      return;
    }
  }
  ~MemoryCgroup() { remove(); }
  MemoryCgroup(const MemoryCgroup &) = delete;
  MemoryCgroup &operator=(const MemoryCgroup &) = delete;

  bool made() const { return !folder_.empty(); }
  // The shell's words that move the shell, and so the program it becomes, into the cgroup.
  std::string enter() const { return "echo $$ > " + (folder_ / "cgroup.procs").string(); }
  // Whether the kernel killed a process of it for want of memory.
  bool killedAny() const {
    const std::string events = readFile(folder_ / "memory.events");
    const std::string control = readFile(folder_ / "memory.oom_control");
    return events.find("oom_kill 0") == std::string::npos && !events.empty()
               ? true
               : control.find("oom_kill ") != std::string::npos &&
                     control.find("oom_kill 0") == std::string::npos;
  }

private:
  static bool write(const fs::path &file, const std::string &text) {
    FILE *out = std::fopen(file.c_str(), "w");
    if (!out)
      return false;
    const bool written = std::fputs(text.c_str(), out) >= 0;
    return std::fclose(out) == 0 && written;
  }
  void remove() {
    if (folder_.empty())
      return;
    // Its processes have ended by now; a moment for the kernel to see them gone.
    for (int i = 0; i < 50 && ::rmdir(folder_.c_str()) != 0; ++i)
      std::this_thread::sleep_for(100ms);
    folder_.clear();
  }
  fs::path folder_;
};

class ServeUnderLimits : public AddressSpaceHome {
protected:
  // Pages of https://a.test ask the backend "plain" of `model`, with questions of up to 64 MiB.
  void oneSiteAsksOf(const llm::testing::FakeModelServer &model) const {
    writeFile(config, R"({"version": 1,
  "backends": [{"label": "plain", "protocol": "openai", "url": ")" +
                          model.url("/v1") + R"("}],
  "policies": {"open": {}},
  "scopes": {"s": {"policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "plain", "scope": "s"}]}],
  "limits": {"maxBodyBytes": 67108864}}
)");
  }
};

// Three 60 MiB questions at once from one site, beside another site's small questions, in a
// memory cgroup of 768 MiB, where all three are answered, and of 256 MiB, where each is answered
// or refused before its body is read with a sentence and a Retry-After, and at least one is
// answered. serve is never killed, and the other site's questions are answered all along (or,
// while a large one is at its peak in 200 MiB, told that there is no room, with its sentence).
TEST_F(ServeUnderLimits, LargeQuestionsAtOnceAreLetInByWhatTheyCost) {
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  writeFile(config, twoOpenSites(model.url("/v1"), 67108864));
  const std::string large = questionTo("plain", std::string(60 * mib, 'x'));
  const std::string small = questionTo("plain", "Say b.");
  // A question costs three times its body at its peak (twice in serve, once in the history's
  // pages until written): three of 60 MiB take 540 MiB, with the margin and the pages of those
  // answered before, and one alone 180 MiB.
  for (const std::uint64_t size : {768 * mib, 256 * mib}) {
    const std::string at = "in " + std::to_string(size / mib) + " MiB";
    MemoryCgroup cgroup(size);
    if (!cgroup.made())
      GTEST_SKIP() << "no memory cgroup can be made here";
    fs::remove(history);
    Serving gateway(environment(), std::nullopt, cgroup.enter());
    ASSERT_TRUE(gateway.listening()) << at << ": " << gateway.program().err;
    std::atomic<bool> done = false;
    auto others = std::async(std::launch::async, [&] {
      std::vector<std::string> wrong;
      int answered = 0;
      while (!done.load()) {
        const std::string got = pageAsks(gateway.port, "https://b.test", small, 60);
        if (got.starts_with("HTTP/1.1 200 ") && bodyOf(got) == modelAnswer)
          ++answered;
        // Beside a large question at its peak, the room left may not hold another's margin:
        // told so, as the large ones are, never left unanswered.
        else if (!(got.starts_with("HTTP/1.1 503 ") &&
                   bodyOf(got).starts_with("This gateway has no room for this question just now")))
          wrong.push_back(got.substr(0, 300));
        std::this_thread::sleep_for(20ms);
      }
      return std::pair{answered, wrong};
    });
    std::vector<std::future<std::string>> pages;
    for (int i = 0; i < 3; ++i)
      pages.push_back(std::async(std::launch::async,
                                 [&] { return pageAsks(gateway.port, "https://a.test", large); }));
    int answers = 0;
    for (auto &page : pages) {
      const std::string got = page.get();
      if (got.starts_with("HTTP/1.1 200 ") && bodyOf(got) == modelAnswer) {
        ++answers;
        continue;
      }
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << at << ": " << got.substr(0, 400);
      EXPECT_NE(got.find("\r\nRetry-After: 5\r\n"), std::string::npos) << at << ": " << got;
      EXPECT_TRUE(bodyOf(got).starts_with("This gateway has no room for this question just now"))
          << at << ": " << got;
      EXPECT_NE(bodyOf(got).find("within the limit of its memory cgroup"), std::string::npos)
          << at << ": " << got;
    }
    done = true;
    const auto [otherAnswers, otherWrong] = others.get();
    EXPECT_TRUE(otherWrong.empty()) << at << ": " << otherWrong.front();
    EXPECT_GT(otherAnswers, 0) << at;
    EXPECT_GE(answers, 1) << at;
    if (size == 768 * mib) {
      EXPECT_EQ(answers, 3) << at;
    }
    EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << at << ": serve has ended";
    EXPECT_FALSE(cgroup.killedAny()) << at;
    // Only what was let in is in the history: a refused question left nothing.
    const std::string lines = readFile(history);
    std::size_t admitted = 0;
    for (std::size_t i = 0;
         (i = lines.find(R"("event":"request-admitted")", i)) != std::string::npos; ++i)
      ++admitted;
    EXPECT_EQ(admitted, static_cast<std::size_t>(answers + otherAnswers)) << at;
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << at;
  }
}

// However a page frames its questions, their bodies are counted against a memory cgroup of
// 300 MiB: many large ones at once with a length (more than wait for one reading of the room)
// or chunked, many small ones at once, and large ones that stop halfway (held) beside one sent
// after them. serve is never killed; each question is answered, or refused with the sentence;
// at least one is answered, and the one sent after the held ones is answered once they have
// held their room a few seconds without a byte.
TEST_F(ServeUnderLimits, EveryFramingOfAQuestionIsCountedAgainstTheMemory) {
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  oneSiteAsksOf(model);
  const std::string large = questionTo("plain", std::string(60 * mib, 'x'));
  const std::string small = questionTo("plain", std::string(980'000, 'x'));
  const Sending held{.stopAt = large.size() / 2, .stopFor = 10s};
  struct Case {
    std::string name;
    int count;
    const std::string *question;
    Sending how;
    bool thenOne = false; // one more of the large, with its length, 6 s after the others started
  };
  const std::vector<Case> cases{
      {"with a length", 3, &large, {}},
      {"eight with a length", 8, &large, {}},
      {"chunked", 8, &large, {.chunked = true}},
      {"small ones", 250, &small, {}},
      {"held halfway", 2, &large, held, true},
      {"chunked, held halfway", 2, &large,
       Sending{.chunked = true, .stopAt = held.stopAt, .stopFor = held.stopFor}, true},
  };
  for (const Case &c : cases) {
    MemoryCgroup cgroup(300 * mib);
    if (!cgroup.made())
      GTEST_SKIP() << "no memory cgroup can be made here";
    fs::remove(history);
    Serving gateway(environment(), std::nullopt, cgroup.enter());
    ASSERT_TRUE(gateway.listening()) << c.name << ": " << gateway.program().err;
    std::vector<std::future<std::string>> pages;
    for (int i = 0; i < c.count; ++i)
      pages.push_back(std::async(std::launch::async, [&] {
        return pageSends(gateway.port, "https://a.test", *c.question, c.how);
      }));
    std::optional<std::string> after;
    if (c.thenOne) {
      std::this_thread::sleep_for(6s);
      after = pageSends(gateway.port, "https://a.test", large, {});
    }
    int answers = 0;
    std::string refused; // the first refusal's sentence, for a failure's message
    for (auto &page : pages) {
      const std::string got = page.get();
      if (got.starts_with("HTTP/1.1 200 ") && bodyOf(got) == modelAnswer) {
        ++answers;
        continue;
      }
      if (refused.empty())
        refused = bodyOf(got);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << c.name << ": " << got.substr(0, 400);
      EXPECT_TRUE(bodyOf(got).starts_with("This gateway has no room for this question just now"))
          << c.name << ": " << got.substr(0, 600);
    }
    if (after) {
      EXPECT_TRUE(after->starts_with("HTTP/1.1 200 ")) << c.name << ": " << after->substr(0, 600);
    }
    EXPECT_GE(answers + (after && after->starts_with("HTTP/1.1 200 ")), 1)
        << c.name << ": " << refused;
    EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << c.name << ": serve has ended";
    EXPECT_FALSE(cgroup.killedAny()) << c.name;
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << c.name;
  }
}

// Under a limit of its data (ulimit -d 400000), a chunked question costs what its twin with a
// length costs: one 60 MiB question alone is answered in either framing, three times in a row.
// (A limit of the data counts its threads' stacks: serve maps about 130 MiB idle, and a 60 MiB
// question more than three times its body at its peak, so 300 MB holds none.)
// Of 2, 4 and 8 at once, each is answered, refused with the sentence that names the limit, or
// fails for want of memory with its own; serve lives through each.
TEST_F(ServeUnderLimits, UnderADataLimitAChunkedQuestionFaresAsItsTwinWithALength) {
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  oneSiteAsksOf(model);
  const std::string large = questionTo("plain", std::string(60 * mib, 'x'));
  const std::string outOfMemory = "This gateway is out of memory just now";
  struct Fared {
    int answered = 0, refused = 0, outOfMemory = 0;
  };
  const auto fare = [&](int count, bool chunked) {
    const std::string at = std::to_string(count) + (chunked ? " chunked" : " with a length");
    Fared fared;
    Serving gateway(environment(), std::nullopt, "ulimit -d 400000");
    EXPECT_TRUE(gateway.listening()) << at << ": " << gateway.program().err;
    if (!gateway.listening())
      return fared;
    std::vector<std::future<std::string>> pages;
    for (int i = 0; i < count; ++i)
      pages.push_back(std::async(std::launch::async, [&] {
        return pageSends(gateway.port, "https://a.test", large, {.chunked = chunked});
      }));
    for (auto &page : pages) {
      const std::string got = page.get();
      if (got.starts_with("HTTP/1.1 200 ") && bodyOf(got) == modelAnswer)
        ++fared.answered;
      else if ((got.starts_with("HTTP/1.1 200 ") && bodyOf(got) == didNotFit) ||
               (got.starts_with("HTTP/1.1 503 ") && bodyOf(got).starts_with(outOfMemory)))
        ++fared.outOfMemory;
      else if (got.starts_with("HTTP/1.1 503 ") &&
               bodyOf(got).find("within the limit of its data (ulimit -d)") != std::string::npos)
        ++fared.refused;
      else
        ADD_FAILURE() << at << ": " << got.substr(0, 40) << bodyOf(got).substr(0, 400);
    }
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << at << ": " << gateway.program().err;
    std::printf("%s: %d answered, %d refused, %d out of memory\n", at.c_str(), fared.answered,
                fared.refused, fared.outOfMemory);
    return fared;
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(fare(1, false).answered, 1) << "one alone, with a length, round " << round;
    EXPECT_EQ(fare(1, true).answered, 1) << "one alone, chunked, round " << round;
  }
  // Which of several at once are let in hangs on their timing.
  for (const int count : {2, 4, 8}) {
    fare(count, false);
    fare(count, true);
  }
}

// Answers larger than a memory cgroup of 300 MiB holds, where nothing fails an allocation: a
// model server's of 1 GiB and of 1 TiB, and agents' output of 1 GiB,
// in one line and in none. Each fails alone with the sentence, serve is never killed, and another
// site's question beside them is answered.
TEST_F(ServeUnderLimits, AnswersBeyondTheMemoryFailAloneInACgroup) {
  StreamedAnswers sized(std::size_t{1} << 30);
  StreamedAnswers endless(std::size_t{1} << 40); // longer than any wait
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  addProgram("codex", R"(prompt=$(cat)
case "$prompt" in
*Flood*) exec head -c 1073741824 /dev/zero ;;
*Line*) printf '%s' '{"type":"item.completed","item":{"type":"agent_message","text":"'
  head -c 1073741824 /dev/zero | tr '\0' 'a' ;;
esac
)");
  const auto openAI = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; };
  writeFile(config, R"({"version": 1,
  "backends": [{"label": "plain", "protocol": "openai", "url": ")" +
                        model.url("/v1") + R"("},
               {"label": "sized", "protocol": "openai", "url": ")" +
                        openAI(sized.port()) + R"("},
               {"label": "endless", "protocol": "openai", "url": ")" +
                        openAI(endless.port()) + R"("},
               {"label": "agent", "cli": "codex"}],
  "policies": {"open": {}},
  "scopes": {"s": {"policy": "open"},
             "agents": {"rights": [{"tool": "Read"}, {"tool": "Run"}], "policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [
              {"backend": "sized", "scope": "s"}, {"backend": "endless", "scope": "s"},
              {"backend": "agent", "scope": "agents",
               "accepts": {"version": 1, "profile": "codex-headless",
                           "power": [{"tool": "Read"}, {"tool": "Run"}]}}]},
            {"origin": "https://b.test", "grants": [{"backend": "plain", "scope": "s"}]}]}
)");
  MemoryCgroup cgroup(300 * mib);
  if (!cgroup.made())
    GTEST_SKIP() << "no memory cgroup can be made here";
  Serving gateway(environment(), std::nullopt, cgroup.enter());
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  const std::vector<std::pair<std::string, std::string>> asked{
      {"sized", "Say a."}, {"endless", "Say a."}, {"agent", "Flood"}, {"agent", "Line"}};
  std::vector<std::future<std::string>> pages;
  for (const auto &[backend, content] : asked)
    pages.push_back(std::async(std::launch::async, [&, backend, content] {
      return pageAsks(gateway.port, "https://a.test", questionTo(backend, content));
    }));
  const std::string other = pageAsks(gateway.port, "https://b.test", questionTo("plain"));
  EXPECT_EQ(bodyOf(other), modelAnswer) << other.substr(0, 400);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string got = pages[i].get();
    EXPECT_EQ(bodyOf(got), didNotFit) << asked[i].first << ": " << got.substr(0, 400);
  }
  EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << "serve has ended";
  EXPECT_FALSE(cgroup.killedAny());
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

// Answers and questions hold one budget of the memory: in a memory cgroup of 300 MiB, one site's
// eight answers of 100 MiB at once, as fast as loopback carries them, beside another site's three
// questions of 60 MiB and a third site's 40 small questions 0.1 s apart, ten times. serve is never
// killed; each large answer and question is answered or refused with its sentence, and every one
// of the small questions is answered.
TEST_F(ServeUnderLimits, AnswersAndQuestionsShareOneBudgetInACgroup) {
  StreamedAnswers large(100 * mib);
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  writeFile(config, R"({"version": 1,
  "backends": [{"label": "plain", "protocol": "openai", "url": ")" +
                        model.url("/v1") + R"("},
               {"label": "large", "protocol": "openai", "url": "http://127.0.0.1:)" +
                        std::to_string(large.port()) + R"(/v1"}],
  "policies": {"open": {}},
  "scopes": {"s": {"policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "large", "scope": "s"}]},
            {"origin": "https://b.test", "grants": [{"backend": "plain", "scope": "s"}]},
            {"origin": "https://c.test", "grants": [{"backend": "plain", "scope": "s"}]}],
  "limits": {"maxBodyBytes": 67108864}}
)");
  const std::string largeQuestion = questionTo("plain", std::string(60 * mib, 'x'));
  for (int round = 0; round < 10; ++round) {
    const std::string at = "round " + std::to_string(round);
    MemoryCgroup cgroup(300 * mib);
    if (!cgroup.made())
      GTEST_SKIP() << "no memory cgroup can be made here";
    Serving gateway(environment(), std::nullopt, cgroup.enter());
    ASSERT_TRUE(gateway.listening()) << at << ": " << gateway.program().err;
    std::vector<std::future<std::string>> answers, questions;
    for (int i = 0; i < 8; ++i)
      answers.push_back(std::async(std::launch::async, [&] {
        return pageAsks(gateway.port, "https://a.test", questionTo("large"));
      }));
    for (int i = 0; i < 3; ++i)
      questions.push_back(std::async(std::launch::async, [&] {
        return pageSends(gateway.port, "https://c.test", largeQuestion, {});
      }));
    auto others = std::async(std::launch::async, [&] {
      std::vector<std::string> wrong;
      for (int i = 0; i < 40; ++i) {
        const std::string got = pageAsks(gateway.port, "https://b.test", questionTo("plain"), 60);
        if (!got.starts_with("HTTP/1.1 200 ") || bodyOf(got) != modelAnswer)
          wrong.push_back(got.substr(0, 600));
        std::this_thread::sleep_for(100ms);
      }
      return wrong;
    });
    for (auto &page : answers) {
      const std::string got = page.get();
      // Answered (its content is no object: the schema's sentence) or refused with its own.
      EXPECT_TRUE(bodyOf(got) == didNotFit ||
                  (got.starts_with("HTTP/1.1 200 ") && bodyOf(got).starts_with(R"({"error":)") &&
                   bodyOf(got).size() < 4096) ||
                  (got.starts_with("HTTP/1.1 200 ") && bodyOf(got).starts_with(R"({"content":)")))
          << at << ": " << got.substr(0, 600);
    }
    for (auto &page : questions) {
      const std::string got = page.get();
      EXPECT_TRUE(bodyOf(got) == modelAnswer ||
                  (got.starts_with("HTTP/1.1 503 ") &&
                   bodyOf(got).starts_with("This gateway has no room for this question just now")))
          << at << ": " << got.substr(0, 600);
    }
    const std::vector<std::string> otherWrong = others.get();
    EXPECT_TRUE(otherWrong.empty())
        << at << ": " << otherWrong.size() << " " << (otherWrong.empty() ? "" : otherWrong.front());
    EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << at << ": serve has ended";
    EXPECT_FALSE(cgroup.killedAny()) << at;
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << at;
  }
}

// Bodies that never come hold next to nothing, whatever their heads declare: in a memory cgroup
// of 300 MiB, three connections that declare 64 MiB and send a byte every 2 s, and beside them
// another site's 60 MiB questions one after another, each answered.
TEST_F(ServeUnderLimits, BodiesThatNeverComeLeaveTheRoomToThoseThatDo) {
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  writeFile(config, twoOpenSites(model.url("/v1"), 67108864));
  MemoryCgroup cgroup(300 * mib);
  if (!cgroup.made())
    GTEST_SKIP() << "no memory cgroup can be made here";
  Serving gateway(environment(), std::nullopt, cgroup.enter());
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  std::atomic<bool> done = false;
  std::vector<std::thread> dribblers;
  for (int i = 0; i < 3; ++i)
    dribblers.emplace_back([&] {
      const int fd = gateway::testing::sendAndKeepOpen(
          gateway.port, "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.port) +
                            "\r\nOrigin: https://a.test\r\nContent-Length: 67108864\r\n\r\n{");
      for (auto next = Clock::now() + 2s; !done.load(); std::this_thread::sleep_for(50ms))
        if (Clock::now() >= next) {
          next += 2s;
          if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1)
            break;
        }
      ::close(fd);
    });
  std::this_thread::sleep_for(1s); // their heads are in
  const std::string large = questionTo("plain", std::string(60 * mib, 'x'));
  for (int i = 0; i < 3; ++i) {
    std::string got = pageSends(gateway.port, "https://b.test", large, {});
    // The pages of the last one's history line may still be being written out, and are charged
    // until then: a page asks again once after the time its refusal names.
    if (const auto after = got.find("\r\nRetry-After: ");
        got.starts_with("HTTP/1.1 503 ") && after != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::seconds(std::stoi(got.substr(after + 15))));
      got = pageSends(gateway.port, "https://b.test", large, {});
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ") && bodyOf(got) == modelAnswer)
        << i << ": " << got.substr(0, 600);
  }
  done = true;
  for (std::thread &dribbler : dribblers)
    dribbler.join();
  EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << "serve has ended";
  EXPECT_FALSE(cgroup.killedAny());
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

// Agents' questions at once through a stand-in agent whose runs wait until all have started.
class AgentsUnderLimits : public Home {
protected:
  void SetUp() override {
    Home::SetUp();
    started = marks / "started";
    go = marks / "go";
    addProgram("codex", waitingAgent(started, go));
  }

  void configure(int sites) const { writeFile(config, agentSitesConfig(sites - 1)); }

  static std::string ask(std::uint16_t port, int site) {
    return pageAsks(port, "https://s" + std::to_string(site) + ".test", questionTo("agent"), 60);
  }

  // Asks `count` agent questions at once, each from a site of its own, lets the runs end once
  // all have started (or 15 s have passed), and gives the answers.
  std::vector<std::string> askAtOnce(std::uint16_t port, int count) {
    fs::remove(started);
    fs::remove(go);
    std::vector<std::future<std::string>> pages;
    for (int i = 0; i < count; ++i)
      pages.push_back(std::async(std::launch::async, ask, port, i));
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      const auto runs = std::ranges::count(readFile(started), '\n');
      const auto told = std::ranges::count_if(
          pages, [](const auto &page) { return page.wait_for(0s) == std::future_status::ready; });
      if (runs + told >= count)
        break;
    }
    writeFile(go, "");
    std::vector<std::string> answers;
    for (auto &page : pages)
      answers.push_back(page.get());
    return answers;
  }

  fs::path started, go;
};

// Wherever serve says it listens under a limit of its address space, from its idle size itself to
// 64 MiB above, four agents' questions at once are all answered: also just above the idle size,
// where a run's start still maps a little for a moment.
TEST_F(AgentsUnderLimits, FourAtOnceAreAnsweredJustAboveTheIdleAddressSpace) {
#ifdef MV_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory does not run under a small address space; "
                  "the optimised build's tests run this";
#endif
  configure(4);
  std::uint64_t idle = 0;
  {
    Serving unbounded(environment());
    ASSERT_TRUE(unbounded.listening()) << unbounded.program().err;
    idle = addressSpaceOf(unbounded.program().pid());
    unbounded.stop();
  }
  ASSERT_GT(idle, 0u);
  constexpr std::uint64_t kib = 1 << 10;
  for (const std::uint64_t above :
       {std::uint64_t{0}, 64 * kib, 128 * kib, 1 * mib, 4 * mib, 16 * mib, 64 * mib}) {
    const std::string at = "at idle + " + std::to_string(above / kib) + " KiB";
    fs::remove(history);
    Serving gateway(environment(), idle + above);
    if (above < 16 * mib && !gateway.listening()) {
      // So close to its idle size, serve may not start; then it says why, in one line.
      gateway.program().wait();
      EXPECT_EQ(std::ranges::count(gateway.program().err, '\n'), 1)
          << at << ": " << gateway.program().err;
      continue;
    }
    ASSERT_TRUE(gateway.listening()) << at << ": " << gateway.program().err;
    for (const std::string &got : askAtOnce(gateway.port, 4)) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << at << ": " << got.substr(0, 300);
      EXPECT_EQ(bodyOf(got), waitingAgentAnswer) << at << ": " << got.substr(0, 400);
    }
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << at;
    EXPECT_EQ(gateway.program().err, "") << at;
  }
}

// With few descriptors (ulimit -n 96) and twenty agents' questions at once, what cannot be had
// is told as descriptors that ran out, never as memory; serve goes on, and answers once they
// are back. Small questions to a model server one after another, which each of serve's loops
// takes in turn, leave room for an agent's run after them.
TEST_F(AgentsUnderLimits, DescriptorsThatRunOutAreToldAsSuch) {
#ifdef MV_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (a type's check reads "
                  "memory through a pipe) and fails without them; the optimised build's tests "
                  "run this";
#endif
  constexpr int sites = 20;
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  writeFile(config, agentSitesConfig(sites - 1, model.url("/v1")));
  Serving gateway(environment(), std::nullopt, "ulimit -n 96");
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  for (int i = 0; i < 40; ++i) {
    const std::string got = pageAsks(gateway.port, "https://b.test", questionTo("plain", "Say b."));
    ASSERT_EQ(bodyOf(got), modelAnswer) << i << ": " << got.substr(0, 400);
  }
  const std::vector<std::string> first = askAtOnce(gateway.port, 1);
  EXPECT_EQ(bodyOf(first.front()), waitingAgentAnswer) << first.front().substr(0, 300);
  int answers = 0, toldDescriptors = 0;
  for (const std::string &got : askAtOnce(gateway.port, sites)) {
    EXPECT_EQ(got.find("out of memory"), std::string::npos) << got.substr(0, 400);
    if (got.empty())
      continue; // not accepted while none was free, and given up by the page
    if (bodyOf(got) == waitingAgentAnswer) {
      ++answers;
      continue;
    }
    // A run's start names the descriptors as the system does; a thread's start and a page
    // refused before its request is read, in the gateway's words.
    const bool told = got.find("(Too many open files)") != std::string::npos ||
                      got.find("out of descriptors") != std::string::npos ||
                      got.find("as many files and connections open as it may") != std::string::npos;
    EXPECT_TRUE(told) << got.substr(0, 400);
    toldDescriptors += told;
  }
  EXPECT_GT(answers, 0);
  EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << "serve has ended";
  const std::vector<std::string> later = askAtOnce(gateway.port, 1);
  EXPECT_EQ(bodyOf(later.front()), waitingAgentAnswer) << later.front().substr(0, 300);
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << gateway.program().err.substr(0, 3000);
  RecordProperty("answered", answers);
  RecordProperty("toldDescriptors", toldDescriptors);
}

} // namespace
