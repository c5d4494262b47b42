// Where the enclosure of runs stands as its first enclosure is tried, with a stand-in for the
// runner of the try: the answer kept from a start before met or not, no bwrap, no thread for the
// try, a try that bwrap refuses, and a try stopped with every run.

#include "Program/Enclosure.hpp"
#include "Program/RunRequest.hpp"
#include "Program/RunStops.hpp"
#include "Program/Starter.hpp"

#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;
using Phase = EnclosureState::Phase;

// What the stand-in runner does with the try's words.
enum class Try { Runs, Refused, Stopped };

struct Case {
  const char *name;
  bool bwrap;        // a bwrap on PATH (never run: the runner stands in for it)
  bool keptBefore;   // a start before, on the same machine, was enclosed and kept that
  bool changedSince; // bwrap changed since then, so the kept answer is not met
  bool thread;       // a thread for the try can be had
  Try tried;
  // What comes of it.
  bool answeredLater;
  Phase phase;
  std::string line; // the start of the line
  bool keptAfter;
};

const std::string notEnclosed = "Runs are not enclosed: ";

// The children that this thread started and nobody has reaped yet, by number; empty where the
// kernel does not list them.
std::string unreapedChildren() {
  std::ifstream list("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  std::string children;
  std::getline(list, children);
  return children;
}

const Case cases[] = {
    {"enclosed", true, false, false, true, Try::Runs, false, Phase::Enclosed, "", true},
    {"kept and met", true, true, false, true, Try::Runs, true, Phase::Enclosed, "", true},
    {"kept but changed", true, true, true, true, Try::Runs, false, Phase::Enclosed, "", true},
    {"kept, then refused", true, true, false, true, Try::Refused, true, Phase::NotEnclosed,
     notEnclosed + "bwrap could not make a run's namespaces (no user namespaces here)", false},
    {"refused", true, false, false, true, Try::Refused, false, Phase::NotEnclosed,
     notEnclosed + "bwrap could not make a run's namespaces (no user namespaces here)", false},
    {"no bwrap", false, false, false, true, Try::Runs, false, Phase::NotEnclosed,
     notEnclosed + "bwrap is not on PATH; it comes in the Debian package bubblewrap", false},
    {"no thread", true, true, false, false, Try::Runs, false, Phase::NotEnclosed,
     notEnclosed + "a run's enclosure could not be tried.", true},
    {"stopped", true, true, false, true, Try::Stopped, true, Phase::NotEnclosed, "", true},
};

TEST(EnclosureState, EachWayThroughTheFirstTry) {
  if (::access(starterPath().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no starter beside the tests";
  const std::string path = std::getenv("PATH");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempFolder tmp{"enclosure-state"};
    fs::create_directories(tmp.path() / "bin");
    const std::string bwrap = tmp.script("bin/bwrap", "exit 1\n");
    ::setenv("PATH", c.bwrap ? (tmp / "bin").c_str() : (tmp / "none").c_str(), 1);
    const std::string kept = tmp / "kept";

    std::shared_future<void> released;
    std::vector<std::string> seen;
    const auto runner = [&](Try tried) {
      return [&, tried](std::int64_t, const Invocation &invocation)
                 -> std::expected<ProgramOutput, ProgramError> {
        seen.push_back(invocation.invProgram);
        if (released.valid())
          released.wait();
        if (tried == Try::Stopped)
          throw RunStopped();
        if (tried == Try::Refused)
          return ProgramOutput{1, "", "no user namespaces here\nmore\n"};
        return ProgramOutput{0, "", ""};
      };
    };
    if (c.keptBefore) {
      RunEncloser before(runner(Try::Runs));
      before.begin({{tmp / "state"}, {}, kept, processEnvironment()});
      ASSERT_EQ(before.answer().phase, Phase::Enclosed);
      ASSERT_TRUE(fs::exists(kept));
      seen.clear();
    }
    if (c.changedSince)
      tmp.script("bin/bwrap", "exit 2\n");

    std::promise<void> release;
    released = release.get_future().share();
    RunEncloser::StartThread noThread = [](std::function<void()>) -> std::thread {
      throw std::system_error(EAGAIN, std::generic_category());
    };
    RunEncloser enclosure(runner(c.tried), {}, c.thread ? RunEncloser::StartThread{} : noThread);
    EXPECT_EQ(enclosure.phase(), Phase::NotProbed);
    enclosure.begin({{tmp / "state"}, {}, kept, processEnvironment()});
    std::vector<EnclosureState> told;
    const bool later =
        enclosure.answerLater([&](const EnclosureState &answer) { told.push_back(answer); });
    EXPECT_EQ(later, c.answeredLater);
    EXPECT_TRUE(told.empty()) << "told before the try was through";
    release.set_value();

    const EnclosureState answer = enclosure.answer();
    EXPECT_EQ(answer.phase, c.phase);
    EXPECT_EQ(answer.line.substr(0, c.line.size()), c.line) << answer.line;
    EXPECT_EQ(answer.line.empty(), c.line.empty()) << answer.line;
    EXPECT_EQ(enclosure.enclosesRuns(), c.phase == Phase::Enclosed);
    // Whoever did not wait hears the answer once, but of a try that was stopped.
    EXPECT_EQ(told, later && c.tried != Try::Stopped ? std::vector{answer}
                                                     : std::vector<EnclosureState>{});
    EXPECT_EQ(fs::exists(kept), c.keptAfter);
    // The try ran bwrap where there was one and a thread for it.
    EXPECT_EQ(seen, c.bwrap && c.thread ? std::vector{bwrap} : std::vector<std::string>{});
    // The sweep begun with the try is reaped once it has answered, whichever way it went.
    EXPECT_EQ(unreapedChildren(), "");

    enclosure.end();
    EXPECT_EQ(enclosure.state(), (EnclosureState{Phase::NotEnclosed, ""}));
    EXPECT_FALSE(enclosure.enclosesRuns());
  }
  ::setenv("PATH", path.c_str(), 1);
}

} // namespace
} // namespace llm
