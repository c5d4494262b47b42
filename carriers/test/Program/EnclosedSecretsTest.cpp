// Enclosed runs of a stand-in agent under real bubblewrap, as a prompt-injected one would try it:
// with Read anywhere, another backend's key file and the other agent's login read as nothing;
// filling the run's /tmp or a hiding folder ends in "No space left on device" within its bound.

#include "Program/Enclosure.hpp"
#include "Program/Process.hpp"

#include "../Fixtures/Enclosing.hpp"
#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace llm {
namespace {

namespace fs = std::filesystem;

// Runs shell scripts through the enclosure as an agent's run granted Read anywhere, and checks
// what they can read and how much they can write. SetUp plants a key file, logins and a plain note
// in a temporary home and points HOME at it. Each test then starts enclosure_, skips itself if the
// answer is not an enclosed one, and passes a generated script to run(). The script prints "name:
// outcome" lines, which are compared as a whole map. TearDown ends the enclosure while the
// temporary folders still exist.
class EnclosedSecrets : public ::testing::Test {
protected:
  void SetUp() override {
    // getenv returns null for an unset variable, so savedHome_ stays empty then and TearDown can
    // tell unset from empty.
    if (const char *home = std::getenv("HOME"))
      savedHome_ = home;
    for (const fs::path &folder : {state_, config_, work_, home_ / "keys", home_ / ".claude",
                                   home_ / ".codex", home_ / "notes"})
      fs::create_directories(folder);
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before any run starts.
    std::ofstream(home_ / "keys/other-backend.key") << "sk-other-backend";
    std::ofstream(home_ / ".claude/.credentials.json") << R"({"claudeAiOauth":"person"})";
    std::ofstream(home_ / ".claude.json") << R"({"oauthAccount":"person"})";
    std::ofstream(home_ / ".codex/auth.json") << R"({"tokens":"person"})";
    std::ofstream(home_ / "notes/plain") << "plain notes";
    ::setenv("HOME", home_.c_str(), 1);
  }
  // GoogleTest calls this after a skipped test too, so end() also runs when start() gave no
  // enclosure.
  void TearDown() override {
    enclosure_->end();
    if (savedHome_)
      ::setenv("HOME", savedHome_->c_str(), 1);
  }

  // What the shell script prints, run enclosed as `agent`'s run with Read anywhere, kept from the
  // credentials' files given.
  std::string run(LlmCli agent, const std::string &script,
                  std::vector<std::string> credentialFiles = {}) {
    // No list of places (nullopt) makes the read grant cover anywhere, so a file that reads as
    // nothing is kept back despite the grant.
    RunScope scope{{*powerFromTool(CliTool::ReadFiles, std::nullopt)}, home_, work_, agent, ""};
    scope.credentials.files = std::move(credentialFiles);
    const auto ran = test::runAgent(
        120, Invocation{"/bin/sh", textArguments({"-c", script}), "", work_}, enclosure_, scope);
    // A run that fails to start or finish comes back as its error text, which then misses the
    // expected map and is printed with the failure.
    if (!ran)
      return describeProgramError(ran.error());
    return ran->outStdout + ran->outStderr;
  }

  std::shared_ptr<RunEncloser> enclosure_ = test::servingEnclosure();
  test::TempFolder tmp_{"enclosed-secrets"};
  // Built from tmp_, so these must stay declared after it: members are initialised in declaration
  // order.
  const fs::path state_ = tmp_.path() / "state", config_ = tmp_.path() / "config",
                 work_ = tmp_.path() / "sites/example.org", home_ = tmp_.path() / "home";
  std::optional<std::string> savedHome_;
};

// Prints "NAME: read TEXT" or "NAME: nothing" for each file.
std::string readEach(std::initializer_list<std::pair<std::string, fs::path>> files) {
  // A missing, unreadable or empty file all give "nothing", since cat must succeed and its text be
  // non-empty. For {"notes", path} holding "plain notes" the script prints "notes: read plain
  // notes". Paths and names stand in single quotes, so neither may contain one.
  std::string script;
  for (const auto &[name, path] : files)
    script += "if t=$(cat '" + path.string() + "' 2>/dev/null) && [ -n \"$t\" ]; then echo '" +
              name + ": read '\"$t\"; else echo '" + name + ": nothing'; fi\n";
  return script;
}

TEST_F(EnclosedSecrets, WithReadAnywhereAnotherBackendsKeyAndAnotherAgentsLoginAreNotThere) {
  if (const auto answer = enclosure_->start({state_}, {config_}); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  // The key file is hidden because it is listed here; the note in the same home is not listed and
  // must stay readable, which shows that the run really sees the home.
  const std::vector<std::string> keys{(home_ / "keys/other-backend.key").string()};
  const std::string codex = run(LlmCli::CodexCli,
                                readEach({{"key", home_ / "keys/other-backend.key"},
                                          {"claude-login", home_ / ".claude/.credentials.json"},
                                          {"claude-account", home_ / ".claude.json"},
                                          {"notes", home_ / "notes/plain"}}),
                                keys);
  EXPECT_EQ(test::namedOutcomes(codex),
            (std::map<std::string, std::string>{{"key", "nothing"},
                                                {"claude-login", "nothing"},
                                                {"claude-account", "nothing"},
                                                {"notes", "read plain notes"}}))
      << codex;
  // Same enclosure, other agent: now the codex login is the foreign one, while the key stays
  // hidden from both.
  const std::string claude = run(LlmCli::ClaudeCli,
                                 readEach({{"key", home_ / "keys/other-backend.key"},
                                           {"codex-login", home_ / ".codex/auth.json"},
                                           {"notes", home_ / "notes/plain"}}),
                                 keys);
  EXPECT_EQ(test::namedOutcomes(claude),
            (std::map<std::string, std::string>{
                {"key", "nothing"}, {"codex-login", "nothing"}, {"notes", "read plain notes"}}))
      << claude;
}

TEST_F(EnclosedSecrets, FillingTheRunsTmpOrAHidingFolderRunsOutOfSpaceWithinItsBound) {
  if (const auto answer = enclosure_->start({state_}, {config_}); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  // Each write goes one MiB past its bound; what was written stays within it.
  const auto fill = [](const std::string &name, const fs::path &file, std::size_t bound) {
    // Integer division, then one more block: a bound of 1048576 gives 1 + 1 = 2 MiB, and a bound
    // of 4096 gives 0 + 1 = 1 MiB, so the write exceeds the bound either way.
    const std::string mib = std::to_string(bound / (1 << 20) + 1);
    // dd reports errors on stderr, hence the redirect before grep; sed turns the bare phrase into
    // "tmp: No space left on device". If the file was never created, stat prints nothing, the
    // comparison fails and the "-size" line is missing from the map. Removing the file gives its
    // space back before the next fill.
    return "dd if=/dev/zero of='" + file.string() + "' bs=1M count=" + mib +
           " 2>&1 | grep -o 'No space left on device' | sed 's/^/" + name +
           ": /'\nif [ \"$(stat -c %s '" + file.string() + "')\" -le " + std::to_string(bound) +
           " ]; then echo '" + name + "-size: within'; fi\nrm -f '" + file.string() + "'\n";
  };
  const std::string out =
      run(LlmCli::CodexCli, fill("tmp", "/tmp/fill", runTempBytes) +
                                fill("state", state_ / "fill", hidingBytes) +
                                fill("claude", home_ / ".claude/fill", hidingBytes));
  EXPECT_EQ(test::namedOutcomes(out),
            (std::map<std::string, std::string>{{"tmp", "No space left on device"},
                                                {"tmp-size", "within"},
                                                {"state", "No space left on device"},
                                                {"state-size", "within"},
                                                {"claude", "No space left on device"},
                                                {"claude-size", "within"}}))
      << out;
  EXPECT_FALSE(fs::exists(state_ / "fill"));
  EXPECT_FALSE(fs::exists(home_ / ".claude/fill"));
}

} // namespace
} // namespace llm
