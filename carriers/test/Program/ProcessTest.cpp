#include "Program/Process.hpp"

#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::TempFolder;
using Result = std::expected<ProgramOutput, ProgramError>;
using Waited = std::expected<std::int64_t, IoFailure>;

Invocation sh(const std::string &script, std::string stdinText = "", std::string cwd = ".") {
  return Invocation{"/bin/sh", textArguments({"-c", script}), std::move(stdinText), std::move(cwd)};
}

Result couldNotStart(std::string message) {
  return Result(std::unexpect, CouldNotStart{std::move(message)});
}

StagedFile staged(std::string name, std::string contents) {
  return *stagedFile(std::move(name), std::move(contents));
}

// Waits until a process that was ours has been reaped (a zombie still has its /proc entry).
bool goneWithin(pid_t pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (!fs::exists("/proc/" + std::to_string(pid)))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Once the groups of earlier runs, which are ended in the background, are gone: their enders
// look at /proc.
std::size_t openDescriptors() {
  { const AllRunsStopped settled; }
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The pid a child wrote to a file, once it has written it.
std::optional<pid_t> pidIn(const std::string &file) {
  for (int i = 0; i < 300; ++i) {
    if (const auto text = readFile(file); !text.empty() && text.back() == '\n')
      return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(RunInvocation, GivesTheExitStatusAndBothStreams) {
  struct Case {
    const char *script;
    ProgramOutput output;
  };
  const std::vector<Case> cases = {
      {"printf out; printf err >&2; exit 3", {3, "out", "err"}},
      {"true", {0, "", ""}},
      {"printf 'a\\377b\\n'",
       {0,
        "a\xEF\xBF\xBD"
        "b\n",
        ""}},
      {"printf gone; kill -9 $$", {128 + SIGKILL, "gone", ""}},
      // SIGPIPE is the default again in the child, so `yes` ends quietly.
      {"yes | head -n 1", {0, "y\n", ""}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(runInvocation(10, sh(c.script)), Result(c.output)) << c.script;
}

TEST(RunInvocation, FeedsStandardInputAndClosesIt) {
  EXPECT_EQ(runInvocation(10, sh("cat", "h\xC3\xA9llo\nworld")),
            Result(ProgramOutput{0, "h\xC3\xA9llo\nworld", ""}));
  // With nothing to give, the child sees the end of its input at once.
  EXPECT_EQ(runInvocation(10, sh("cat; echo end")), Result(ProgramOutput{0, "end\n", ""}));
}

TEST(RunInvocation, StreamsMoreThanAPipeHoldsInBothDirections) {
  const std::string input(1 << 20, 'i');
  // Writes a mebibyte before it reads anything, then echoes its input on both streams.
  const auto result =
      runInvocation(30, sh("head -c 1048576 /dev/zero | tr '\\0' o; tee /dev/stderr", input));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outStdout, std::string(1 << 20, 'o') + input);
  EXPECT_EQ(result->outStderr, input);

  // A child that never reads its input still gives its output.
  EXPECT_EQ(runInvocation(10, sh("echo done", input)), Result(ProgramOutput{0, "done\n", ""}));
}

TEST(RunInvocation, CreatesTheWorkingFolderWithItsParentsAndRunsThere) {
  TempFolder tmp;
  const std::string cwd = tmp / "a/b/c";
  EXPECT_EQ(runInvocation(10, sh("pwd", "", cwd)), Result(ProgramOutput{0, cwd + "\n", ""}));
  EXPECT_TRUE(fs::is_directory(cwd));
}

TEST(RunInvocation, TellsWhyAProgramCouldNotRun) {
  TempFolder tmp;
  const std::size_t descriptors = openDescriptors();
  const std::string plain = tmp.write("plain", "not a program");
  const Invocation missing{"/nonexistent/nope", {}, "", "."};
  const Invocation unlisted{"marrowvane-no-such-program", {}, "", "."};
  const Invocation notExecutable{plain, {}, "", "."};

  EXPECT_EQ(runInvocation(10, missing),
            couldNotStart("Could not run /nonexistent/nope: start: does not exist (No such file "
                          "or directory)"));
  EXPECT_EQ(runInvocation(10, unlisted),
            couldNotStart("Could not run marrowvane-no-such-program: start: does not exist (No "
                          "such file or directory)"));
  EXPECT_EQ(
      runInvocation(10, notExecutable),
      couldNotStart("Could not run " + plain + ": start: permission denied (Permission denied)"));
  EXPECT_EQ(runInvocation(10, sh("true", "", plain)),
            couldNotStart("Could not run /bin/sh: " + plain +
                          ": create folder: inappropriate type (Not a directory)"));

  // A NUL would cut the argument or the folder short: nothing runs and nothing is made.
  const std::string nul("a\0b", 3);
  EXPECT_EQ(runInvocation(10, sh("echo ran > " + tmp / "ran", "", tmp / nul)),
            couldNotStart("Could not run /bin/sh: " + tmp / nul +
                          ": create folder: invalid argument (the path holds a NUL character)"));
  EXPECT_FALSE(fs::exists(tmp / "a"));
  const std::string refused = "Could not run /bin/sh: start: invalid argument (the program or an "
                              "argument holds a NUL character)";
  EXPECT_EQ(runInvocation(10, sh("echo ran > " + tmp / "ran #" + nul)), couldNotStart(refused));
  EXPECT_EQ(runInvocation(10, Invocation{"/bin/sh" + nul, {}, "", "."}),
            couldNotStart("Could not run /bin/sh" + nul +
                          ": start: invalid argument (the program or an argument holds a NUL "
                          "character)"));
  EXPECT_FALSE(fs::exists(tmp / "ran"));
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST(RunInvocation, TimesOutWithTheGivenSecondsAndEndsTheChild) {
  TempFolder tmp;
  const std::size_t descriptors = openDescriptors();
  const std::string pidFile = tmp / "pid";
  EXPECT_EQ(runInvocationWithin(500ms, 7, sh("echo $$ > " + pidFile + "; exec sleep 30")),
            Result(std::unexpect, TimedOut{7}));
  const auto pid = pidIn(pidFile);
  ASSERT_TRUE(pid.has_value()) << "the child was stopped before it could start";
  EXPECT_TRUE(goneWithin(*pid, 3s));

  // Closing its streams does not take a child out of the limit.
  EXPECT_EQ(runInvocationWithin(200ms, 7, sh("exec >&- 2>&-; sleep 30")),
            Result(std::unexpect, TimedOut{7}));
  // The group's ending holds its child's pidfd until the group is gone.
  { const AllRunsStopped settled; }
  EXPECT_EQ(openDescriptors(), descriptors);
}

// Gone, or ended and waiting only for whoever adopted it to reap it.
bool endedWithin(pid_t pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunInvocation, TheTimeLimitEndsEverythingTheChildStarted) {
  TempFolder tmp;
  // One grandchild ends at the first request, one ignores it and has to be killed; the child
  // itself ends at once, before them.
  const std::string plain = tmp / "plain", stubborn = tmp / "stubborn";
  EXPECT_EQ(runInvocationWithin(300ms, 1,
                                sh("sleep 30 & echo $! > " + plain +
                                   "; (trap '' TERM; exec sleep 30) & echo $! > " + stubborn +
                                   "; sleep 30")),
            Result(std::unexpect, TimedOut{1}));
  for (const auto &file : {plain, stubborn}) {
    const auto pid = pidIn(file);
    ASSERT_TRUE(pid.has_value()) << file;
    EXPECT_TRUE(endedWithin(*pid, 3s)) << file;
  }
}

// A run that ends by itself ends what its program left in its group, with none of its streams:
// one process at the first request, one deaf to it a little later. The run has its answer all the
// same.
TEST(RunInvocation, AnEndedRunEndsWhatItsProgramLeftInItsGroup) {
  TempFolder tmp;
  const std::string plain = tmp / "plain", stubborn = tmp / "stubborn";
  const std::string quiet = " </dev/null >/dev/null 2>&1 & echo $! > ";
  EXPECT_EQ(runInvocation(10, sh("sleep 300" + quiet + plain + "; (trap '' TERM; exec sleep 300)" +
                                 quiet + stubborn + "; echo answered")),
            Result(ProgramOutput{0, "answered\n", ""}));
  for (const auto &file : {plain, stubborn}) {
    const auto pid = pidIn(file);
    ASSERT_TRUE(pid.has_value()) << file;
    EXPECT_TRUE(endedWithin(*pid, 10s)) << file;
  }
}

// A process's state letter and group as /proc shows them; nothing once it has been reaped.
struct Seen {
  char state = 0;
  pid_t group = 0;
};
std::optional<Seen> seen(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  Seen s;
  long parent = 0, group = 0;
  if (!(rest >> s.state >> parent >> group))
    return std::nullopt;
  s.group = static_cast<pid_t>(group);
  return s;
}

// A run's keeper, its group's leader and the program's parent, stays unreaped while anything else
// of its group lives, so that its number names the group, and no group that took the number since,
// whenever the group is signalled: when the run ends by itself and at its limit. Once the grace's
// kill has ended the rest, it is reaped.
TEST(RunInvocation, TheChildIsReapedOnlyOnceNothingOfItsGroupLives) {
  struct Case {
    const char *name;
    std::chrono::microseconds limit;
    const char *end;
    Result result;
  };
  const Case cases[] = {
      {"ended by itself", 10s, "echo answered", Result(ProgramOutput{0, "answered\n", ""})},
      {"at its limit", 300ms, "exec sleep 300", Result(std::unexpect, TimedOut{1})},
  };
  for (const auto &c : cases) {
    TempFolder tmp;
    const std::string leaderFile = tmp / "leader", deafFile = tmp / "deaf";
    EXPECT_EQ(runInvocationWithin(c.limit, 1,
                                  sh("echo $PPID > " + leaderFile +
                                     "; (trap '' TERM; exec sleep 300) </dev/null >/dev/null "
                                     "2>&1 & echo $! > " +
                                     deafFile + "; " + c.end)),
              c.result)
        << c.name;
    const auto leader = pidIn(leaderFile), deaf = pidIn(deafFile);
    ASSERT_TRUE(leader && deaf) << c.name;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // The leader first: a member living after that look lived during it.
      const auto l = seen(*leader);
      const auto d = seen(*deaf);
      if (d && d->state != 'Z') {
        ASSERT_TRUE(l && l->group == *leader) << c.name << ": reaped while its group lives";
      } else if (!l) {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << c.name << ": never reaped";
      std::this_thread::sleep_for(5ms);
    }
  }
}

// The program's group is the run's own, led by its keeper, its parent.
TEST(RunInvocation, TheRunLeadsAProcessGroupOfItsOwn) {
  EXPECT_EQ(runInvocation(10, sh("read -r pid comm state ppid group rest < /proc/$$/stat; "
                                 "[ \"$group\" = $PPID ] && [ \"$group\" != " +
                                 std::to_string(::getpgrp()) + " ] && echo own")),
            Result(ProgramOutput{0, "own\n", ""}));
}

TEST(RunInvocation, WaitsWhileAProcessOfTheChildHoldsItsOutput) {
  EXPECT_EQ(runInvocation(10, sh("(sleep 0.3; echo late) & echo early")),
            Result(ProgramOutput{0, "early\nlate\n", ""}));
  EXPECT_EQ(runInvocationWithin(300ms, 1, sh("sleep 2 & echo early")),
            Result(std::unexpect, TimedOut{1}));
}

TEST(RunInvocation, GivesTheChildNoDescriptorBeyondItsThreeStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY); // deliberately inheritable
  ASSERT_GE(leaked, 3);
  const auto result = runInvocation(10, sh("ls /proc/$$/fd"));
  ::close(leaked);
  EXPECT_EQ(result, Result(ProgramOutput{0, "0\n1\n2\n", ""}));
}

TEST(RunInvocation, KeepsConcurrentRunsApart) {
  std::vector<std::thread> threads;
  std::vector<Result> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      results[i] = runInvocation(30, sh("cat", std::string(100000, static_cast<char>('a' + i))));
    });
  for (auto &t : threads)
    t.join();
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], Result(ProgramOutput{0, std::string(100000, 'a' + i), ""})) << i;
}

TEST(PipesNotCreated, ReadsAsAUserError) {
  EXPECT_EQ(couldNotRunMessage(Invocation{"agent", {}, "", "."}, pipesNotCreated()),
            "Could not run agent: user error (process pipes were not created)");
}

// Staged runs: the system's temporary folder is a scratch folder of the test's own.
class Staging : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char *old = std::getenv("TMPDIR"))
      saved_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  bool tempIsEmpty() const { return fs::is_empty(tmp_.path()); }

  TempFolder tmp_;
  TempFolder work_;

private:
  std::optional<std::string> saved_;
};

TEST_F(Staging, MakesAPrivateEmptyFolderUnderTheTemporaryFolder) {
  const auto folder = createStagedFolder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(fs::path(*folder).parent_path(), tmp_.path());
  EXPECT_TRUE(fs::path(*folder).filename().string().starts_with("marrowvane-staged"));
  EXPECT_TRUE(fs::is_empty(*folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(removeStagedFolder(*folder));
  EXPECT_TRUE(tempIsEmpty());
}

TEST_F(Staging, PassesAFullPathWhenTheTemporaryFolderIsNamedRelatively) {
  const auto here = fs::current_path();
  fs::current_path(tmp_.path().parent_path());
  ::setenv("TMPDIR", tmp_.path().filename().c_str(), 1);
  const Invocation reads{"/bin/sh",
                         {ArgumentText{"-c"}, ArgumentText{"cat \"$0\""},
                          ArgumentStagedPath{"", staged("f.txt", "found")}},
                         "",
                         work_.path()};
  const auto result = runInvocation(10, reads);
  fs::current_path(here);
  EXPECT_EQ(result, Result(ProgramOutput{0, "found", ""}));
  EXPECT_TRUE(tempIsEmpty());
}

TEST_F(Staging, WritesEachFileUnderItsArgumentsPosition) {
  const auto folder = createStagedFolder();
  ASSERT_TRUE(folder.has_value());
  const std::string s = *folder;
  const std::vector<ProgramArgument> arguments = {
      ArgumentText{"t1"}, ArgumentStagedPath{"--schema=", staged("N", "\xC3\xA9\n")},
      ArgumentText{"t2"}, ArgumentStagedPath{"", staged("N", "")}};

  const auto texts = stageArguments(s, arguments);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(*texts, (std::vector<std::string>{"t1", "--schema=" + s + "/1/N", "t2", s + "/3/N"}));
  EXPECT_EQ(readFile(s + "/1/N"), "\xC3\xA9\n");
  EXPECT_TRUE(fs::is_regular_file(s + "/3/N"));
  EXPECT_EQ(fs::file_size(s + "/3/N"), 0u);
  std::vector<std::string> entries;
  for (const auto &e : fs::directory_iterator(s))
    entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"1", "3"}));
}

TEST_F(Staging, RemovesTheFolderAfterEveryKindOfRun) {
  const auto withFile = [&](std::string program, std::string script) {
    return Invocation{std::move(program),
                      {ArgumentText{"-c"}, ArgumentText{std::move(script)},
                       ArgumentStagedPath{"", staged("f.txt", "staged text")}},
                      "",
                      work_.path()};
  };
  EXPECT_EQ(runInvocation(10, withFile("/bin/sh", "cat \"$0\"")),
            Result(ProgramOutput{0, "staged text", ""}));
  EXPECT_TRUE(tempIsEmpty());

  EXPECT_TRUE(std::holds_alternative<CouldNotStart>(
      runInvocation(10, withFile("/nonexistent/nope", "")).error()));
  EXPECT_TRUE(tempIsEmpty());

  // A name longer than the file system takes fails the staging itself.
  const Invocation tooLong{
      "/bin/sh", {ArgumentStagedPath{"", staged(std::string(300, 'n'), "")}}, "", work_.path()};
  const auto failed = runInvocation(10, tooLong);
  ASSERT_FALSE(failed.has_value());
  const std::string message = std::get<CouldNotStart>(failed.error()).message;
  EXPECT_TRUE(
      message.starts_with("Could not run /bin/sh: " + tmp_.path().string() + "/marrowvane-staged"))
      << message;
  EXPECT_TRUE(message.ends_with(": open: invalid argument (File name too long)")) << message;
  EXPECT_TRUE(tempIsEmpty());

  EXPECT_EQ(runInvocationWithin(200ms, 3, withFile("/bin/sh", "sleep 30")),
            Result(std::unexpect, TimedOut{3}));
  EXPECT_TRUE(tempIsEmpty());
}

// A run whose staging finds no descriptor free fails as such, and its staged folder goes all the
// same, though its removal can open nothing either.
TEST_F(Staging, GoesAlsoWhenDescriptorsHaveRunOut) {
  // No ending of an earlier run's group starts its thread meanwhile (a sanitizer's check there
  // needs descriptors of its own).
  { const AllRunsStopped settled; }
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit low = limit;
  low.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;)
    taken.push_back(fd);
  const auto result = runInvocation(
      10, Invocation{"/bin/sh", {ArgumentStagedPath{"", staged("f.txt", "x")}}, "", work_.path()});
  for (const int fd : taken)
    ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_FALSE(result.has_value());
  const std::string message = std::get<CouldNotStart>(result.error()).message;
  EXPECT_TRUE(message.ends_with("(Too many open files)")) << message;
  EXPECT_TRUE(tempIsEmpty());
}

// The run may write in its staged folder: a link it puts in place of its file's folder leads the
// removal nowhere, and what the run made there goes too.
TEST_F(Staging, ALinkInPlaceOfTheFilesFolderLeadsTheRemovalNowhere) {
  const std::string other = work_ / "other";
  fs::create_directories(other);
  work_.write("other/f.txt", "the person's");
  const Invocation swaps{
      "/bin/sh",
      {ArgumentText{"-c"},
       ArgumentText{"d=$(dirname \"$0\"); mv \"$d\" \"$d.moved\"; ln -s " + other + " \"$d\""},
       ArgumentStagedPath{"", staged("f.txt", "x")}},
      "",
      work_.path()};
  EXPECT_EQ(runInvocation(10, swaps), Result(ProgramOutput{0, "", ""}));
  EXPECT_EQ(readFile(other + "/f.txt"), "the person's");
  EXPECT_TRUE(tempIsEmpty());
}

// A run that a stop reaches ends its whole group as at the limit, removes its staged folder
// and throws; a run under a stop that came before it starts nothing.
TEST_F(Staging, AStopEndsTheRunAndEverythingItStarted) {
  const std::string grandchild = work_ / "grandchild", child = work_ / "child";
  const Invocation waits{"/bin/sh",
                         {ArgumentText{"-c"},
                          ArgumentText{"(trap '' TERM; exec sleep 30) & echo $! > " + grandchild +
                                       "; echo $$ > " + child + "; sleep 30"},
                          ArgumentStagedPath{"", staged("f.txt", "x")}},
                         "",
                         work_.path()};
  const auto expectStoppedAndGone = [&](const std::function<void()> &stopIt,
                                        const std::function<Result()> &run) {
    fs::remove(child);
    fs::remove(grandchild);
    std::thread stopper([&] {
      if (pidIn(child))
        stopIt();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW((void)run(), RunStopped);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(tempIsEmpty());
    for (const auto &file : {child, grandchild}) {
      const auto pid = pidIn(file);
      ASSERT_TRUE(pid.has_value()) << file;
      EXPECT_TRUE(endedWithin(*pid, 3s)) << file;
    }
  };

  // The stop of the thread's scope, also of an outer one.
  std::stop_source outer;
  expectStoppedAndGone([&] { outer.request_stop(); },
                       [&] {
                         const StopOnThisThread outerScope(outer.get_token());
                         const StopOnThisThread innerScope(std::stop_token{});
                         return runInvocation(60, waits);
                       });
  // The stop of the whole process.
  std::optional<AllRunsStopped> all;
  expectStoppedAndGone([&] { all.emplace(); }, [&] { return runInvocation(-1, waits); });

  const std::string marker = work_ / "ran";
  EXPECT_THROW((void)runInvocation(10, sh("touch " + marker, "", work_.path())), RunStopped);
  all.reset();
  {
    std::stop_source stopped;
    stopped.request_stop();
    const StopOnThisThread scope(stopped.get_token());
    EXPECT_THROW((void)runInvocation(10, sh("touch " + marker, "", work_.path())), RunStopped);
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(runInvocation(10, sh("touch " + marker + "; echo ok", "", work_.path())),
            Result(ProgramOutput{0, "ok\n", ""}));
}

// Output that does not fit in memory ends the run as its limit would: the child and everything
// it started end, the child is reaped, the staged folder goes, and the run fails as an answer that
// does not fit. Either stream may be the one that does not fit.
TEST_F(Staging, OutputThatDoesNotFitEndsTheRunAndEverythingItStarted) {
  const std::string grandchild = work_ / "grandchild", child = work_ / "child";
  for (const std::string flood : {"exec cat /dev/zero", "exec cat /dev/zero >&2"}) {
    fs::remove(child);
    fs::remove(grandchild);
    const Invocation floods{"/bin/sh",
                            {ArgumentText{"-c"},
                             ArgumentText{"(trap '' TERM; exec sleep 30) & echo $! > " +
                                          grandchild + "; echo $$ > " + child + "; " + flood},
                             ArgumentStagedPath{"", staged("f.txt", "x")}},
                            "",
                            work_.path()};
    {
      const OutputRoomForTests room(4 << 20);
      EXPECT_EQ(runInvocation(60, floods), couldNotStart("The answer did not fit in memory."))
          << flood;
    }
    EXPECT_TRUE(tempIsEmpty()) << flood;
    const auto pid = pidIn(child);
    ASSERT_TRUE(pid.has_value()) << flood;
    EXPECT_TRUE(goneWithin(*pid, 3s)) << flood;
    const auto started = pidIn(grandchild);
    ASSERT_TRUE(started.has_value()) << flood;
    EXPECT_TRUE(endedWithin(*started, 3s)) << flood;
  }
}

TEST_F(Staging, AZeroLimitStartsNothingButMakesTheWorkingFolder) {
  const std::string cwd = work_ / "new/folder";
  const Invocation invocation{
      "/bin/sh",
      {ArgumentText{"-c"}, ArgumentText{"touch ran"}, ArgumentStagedPath{"", staged("f", "x")}},
      "",
      cwd};
  EXPECT_EQ(runInvocation(0, invocation), Result(std::unexpect, TimedOut{0}));
  EXPECT_TRUE(fs::is_directory(cwd));
  EXPECT_TRUE(fs::is_empty(cwd));
  EXPECT_TRUE(tempIsEmpty());

  for (const std::int64_t unlimited : {std::int64_t(-1), INT64_MIN})
    EXPECT_EQ(runInvocation(unlimited, sh("printf unlimited")),
              Result(ProgramOutput{0, "unlimited", ""}))
        << unlimited;
}

TEST(StartLeftRunning, RefusesStagedFilesBeforeDoingAnything) {
  TempFolder tmp;
  const std::string cwd = tmp / "never";
  const Invocation invocation{"agent", {ArgumentStagedPath{"", staged("f", "x")}}, "", cwd};
  const auto started = startLeftRunning(invocation);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            ProgramError(CouldNotStart{
                "Could not start agent: a program that is left running cannot be given staged "
                "files."}));
  EXPECT_FALSE(fs::exists(cwd));
}

TEST(StartLeftRunning, ReportsAMissingProgramAndLeavesNothingOpen) {
  TempFolder tmp;
  const std::string cwd = tmp / "made";
  const std::size_t before = openDescriptors();
  const auto started = startLeftRunning(Invocation{"/nonexistent/nope", {}, "", cwd});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            ProgramError(CouldNotStart{"Could not run /nonexistent/nope: start: does not exist (No "
                                       "such file or directory)"}));
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(fs::is_directory(cwd));
}

TEST(StartLeftRunning, RunsInANewSessionWithNoInputAndGivesItsExitStatus) {
  // Exits 3 only when its input ends at once and it leads a session of its own.
  const auto started =
      startLeftRunning(sh("cat; read pid comm state ppid pgrp sid rest < /proc/$$/stat; "
                          "[ \"$sid\" = $$ ] && exit 3",
                          "input that is never given"));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)(), Waited(3));

  const auto succeeds = startLeftRunning(sh("true"));
  ASSERT_TRUE(succeeds.has_value());
  EXPECT_EQ((*succeeds)(), Waited(0));
}

TEST(StartLeftRunning, ReapsAProgramThatNobodyWaitsFor) {
  TempFolder tmp;
  const std::string pidFile = tmp / "pid";
  ASSERT_TRUE(startLeftRunning(sh("echo $$ > " + pidFile)).has_value());
  const auto pid = pidIn(pidFile);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(goneWithin(*pid, 3s));
}

} // namespace
} // namespace llm
