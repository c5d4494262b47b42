/*
 * Checks how a reference to an environment variable, a file or a command becomes a trimmed secret
 * or an exact error sentence. The tests set up real state, such as a variable, a temporary folder
 * or a shell script, resolve a reference against it and compare the whole std::expected, so a
 * failure's wording counts to the letter. sentence() and key() build the two kinds of expected
 * result. ScopedEnv changes the environment of the whole process, so tests that use it must not
 * run in parallel threads of one process.
 */
#include "Llm/Credential.hpp"

#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace llm {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;
using Resolved = std::expected<Secret, std::string>;

Resolved sentence(std::string text) { return Resolved(std::unexpect, std::move(text)); }
Resolved key(std::string text) { return Resolved(Secret(std::move(text))); }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
  // The old value is copied into old_ before setenv runs, because the pointer from getenv may no
  // longer be valid after the variable changes. A null value unsets the variable.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

private:
  std::string name_;
  // Empty optional means the variable was not set, which the destructor restores differently from
  // a variable set to an empty string.
  std::optional<std::string> old_;
};

TEST(ResolveSecret, ReadsAnEnvironmentVariable) {
  struct Case {
    const char *value; // nullptr: not set
    Resolved result;
  };
  // Trimming covers Unicode blanks too: the last case has a no-break space before and an
  // ideographic space after, and only the blank inside "sk 2" stays.
  const std::vector<Case> cases = {
      {nullptr, sentence("MV_TEST_KEY is not set")}, {"", sentence("MV_TEST_KEY is empty")},
      {" \t \n", sentence("MV_TEST_KEY is empty")},  {"  sk-1 \n", key("sk-1")},
      {"\xC2\xA0sk 2\xE3\x80\x80", key("sk 2")},
  };
  for (const auto &c : cases) {
    // Declared inside the loop so that each case's value is undone before the next one is set.
    ScopedEnv env("MV_TEST_KEY", c.value);
    EXPECT_EQ(resolveSecret(FromEnv{"MV_TEST_KEY"}), c.result) << (c.value ? c.value : "unset");
  }
  // A name that no variable can have names none, not a part of another one.
  ScopedEnv env("MV_TEST_KEY", "X=sk-3");
  // The environment entry reads MV_TEST_KEY=X=sk-3, so a lookup that merely matched the text
  // before an equals sign would find "sk-3" under this name.
  EXPECT_EQ(resolveSecret(FromEnv{"MV_TEST_KEY=X"}), sentence("MV_TEST_KEY=X is not set"));
  // The length 12 is the 11 letters of the name and the NUL; without it the string would end
  // before the NUL.
  const std::string withNul("MV_TEST_KEY\0", 12);
  EXPECT_EQ(resolveSecret(FromEnv{withNul}), sentence(withNul + " is not set"));
}

TEST(ResolveSecret, ReadsAFileAndTrimsIt) {
  TempFolder tmp;
  struct Case {
    const char *content;
    Resolved result;
  };
  // Only the ends are trimmed, so the CR LF between two lines survives. In a read failure the path
  // stands twice: once from the resolver's sentence and once from the file error it quotes.
  const std::vector<Case> cases = {
      {"sk-1\n", key("sk-1")},
      {"line one\r\nline two\n", key("line one\r\nline two")},
      {"\n\n  \n", sentence(tmp / "k" + " is empty")},
      {"", sentence(tmp / "k" + " is empty")},
      {"sk\xFF", sentence(tmp / "k" + " cannot be read: " + tmp / "k" +
                          ": read: invalid argument (not valid UTF-8)")},
  };
  for (const auto &c : cases) {
    tmp.write("k", c.content);
    EXPECT_EQ(resolveSecret(FromFile{tmp / "k"}), c.result) << c.content;
  }
  const std::string missing = tmp / "missing";
  EXPECT_EQ(resolveSecret(FromFile{missing}),
            sentence(missing + " cannot be read: " + missing +
                     ": open: does not exist (No such file or directory)"));
  // A NUL does not cut the path short onto another file.
  const std::string cut = tmp / "k" + std::string("\0x", 2);
  EXPECT_EQ(resolveSecret(FromFile{cut}),
            sentence(cut + " cannot be read: " + cut +
                     ": open: invalid argument (the path holds a NUL character)"));
  // An empty path leaves both places where the path would stand empty, hence the two colons in a
  // row.
  EXPECT_EQ(resolveSecret(FromFile{""}),
            sentence(" cannot be read: : open: does not exist (No such file or directory)"));
}

TEST(ResolveSecret, ExpandsOnlyATildeAloneOrBeforeASlash) {
  TempFolder home;
  ScopedEnv env("HOME", home.path().c_str());
  const std::string h = home.path().string();
  home.write("key", "sk-home\n");

  EXPECT_EQ(resolveSecret(FromFile{"~/key"}), key("sk-home"));
  EXPECT_EQ(resolveSecret(FromFile{"~/nope"}),
            sentence(h + "/nope cannot be read: " + h +
                     "/nope: open: does not exist (No such file or directory)"));
  // A folder can be opened, so the failure comes from the read and not from the open as for a
  // missing file.
  const std::string folder =
      h + " cannot be read: " + h + ": read: inappropriate type (Is a directory)";
  EXPECT_EQ(resolveSecret(FromFile{"~"}), sentence(folder));
  EXPECT_EQ(resolveSecret(FromFile{"~/"}), sentence(folder));

  EXPECT_EQ(expandHomePath("~root/key"), "~root/key");
  EXPECT_EQ(expandHomePath("~\\key"), "~\\key");
  EXPECT_EQ(expandHomePath("a/~/key"), "a/~/key");
  // What follows "~/" is itself an absolute path here, and it replaces the home folder instead of
  // being appended to it.
  EXPECT_EQ(expandHomePath("~//etc/key"), "/etc/key");
}

TEST(ResolveSecret, RunsACommandSplitAtWhiteSpaceWithoutQuoting) {
  TempFolder tmp;
  // Rewrites the same script on each call, so cmd names it in every expected sentence. The blanks
  // around the command line make each case also check that they yield no empty words.
  const auto run = [&](const std::string &body, const std::string &arguments = "") {
    return resolveSecret(FromCommand{" " + tmp.script("cmd", body) + arguments + " \t"});
  };
  const std::string cmd = tmp / "cmd";

  EXPECT_EQ(run("printf '  sk-3 \\n\\n'; echo noise >&2"), key("sk-3"));
  EXPECT_EQ(run("printf 'one\\ntwo\\n'"), key("one\ntwo"));
  // Every word is one argument, quotes and backslashes included.
  EXPECT_EQ(run("printf '%s|' \"$@\"", "  \"a  b\"\t'c'\\d"), key("\"a|b\"|'c'\\d|"));
  // A lone line break is trimmed to nothing, and an exit status of 0 does not make that a secret.
  EXPECT_EQ(run("echo"), sentence(cmd + " printed nothing"));
  EXPECT_EQ(run("echo sk; echo oops >&2; exit 1"), sentence(cmd + " failed with status 1: oops"));
  EXPECT_EQ(run("exit 2"), sentence(cmd + " failed with status 2"));
  // The reason quoted is the first line of stderr that is not blank, without its leading blank.
  // Lines end at the line feed alone, so the CR stays.
  EXPECT_EQ(run("printf ' \\n first\\r\\nsecond\\r\\n' >&2; exit 1"),
            sentence(cmd + " failed with status 1: first\r"));
  // 300 letters go in and 200 come out: the quoted line is cut at 200, and "more" on the next line
  // is not reached.
  const std::string long_(300, 'e');
  EXPECT_EQ(run("printf '" + long_ + "\\nmore' >&2; exit 4"),
            sentence(cmd + " failed with status 4: " + std::string(200, 'e')));

  for (const char *empty : {"", " \t\n "})
    EXPECT_EQ(resolveSecret(FromCommand{empty}), sentence("the credential command is empty"));
}

// A command that runs past its limit is told by the runner's own sentence, which names the
// command's 30 seconds.
TEST(ResolveSecret, TellsACommandThatTimesOutByTheRunnersSentence) {
  // The sleep only has to outlast the 200 ms given here, which keeps the test short.
  EXPECT_EQ(resolveSecretWithin(200ms, FromCommand{"sleep 30"}),
            sentence("No response within 30 seconds."));
}

TEST(ResolveSecret, RunsTheCommandAgainOnEveryCall) {
  TempFolder tmp;
  const std::string count = tmp / "count";
  // The script adds a line to the count file and prints how many there are, so a remembered first
  // result would give "1" twice.
  const FromCommand ref{tmp.script("cmd", "echo x >> " + count + "; wc -l < " + count)};
  EXPECT_EQ(resolveSecret(ref), key("1"));
  EXPECT_EQ(resolveSecret(ref), key("2"));
}

TEST(ResolveCredential, ReportsEveryFailureAsNoCredential) {
  ScopedEnv env("MV_TEST_KEY", "sk-9");
  // The outer parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(resolveCredential(FromEnv{"MV_TEST_KEY"}),
            (std::expected<Secret, LlmError>(Secret("sk-9"))));
  EXPECT_EQ(resolveCredential(FromEnv{"MV_TEST_UNSET_KEY"}),
            (std::expected<Secret, LlmError>(
                std::unexpect, LlmError{NoCredential{}, "MV_TEST_UNSET_KEY is not set"})));
  // A command that cannot run is told by the runner's own sentence.
  EXPECT_EQ(resolveCredential(FromCommand{"/nonexistent/pass show key"}),
            (std::expected<Secret, LlmError>(
                std::unexpect, LlmError{NoCredential{}, "Could not run /nonexistent/pass: start: "
                                                        "does not exist (No such file or "
                                                        "directory)"})));
}

} // namespace
} // namespace llm
