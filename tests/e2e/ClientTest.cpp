// The built program's client commands with no gateway running: each runs in-process on the
// history and configuration files of a home of its own, as a user meets it.

#include "Home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;

class ClientProgram : public Home {
protected:
  void SetUp() override {
    Home::SetUp();
    config_ = config.string();
  }
  std::string config_; // as the commands print it
};

TEST_F(ClientProgram, StatusAndLogOnAFirstRun) {
  // No gateway runs: status says so and fails, with what the configuration holds.
  const Outcome status = run({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "No gateway is running; its configuration holds 1 site.\n");
  // The in-process run loaded the built-in configuration and recorded it.
  EXPECT_TRUE(std::filesystem::exists(history));

  const Outcome log = run({"log"});
  EXPECT_EQ(log.status, 0);
  EXPECT_EQ(withoutTimes(log.out), "loaded the configuration from the built-in default, 1 site\n" +
                                       config_ + " can be written\n");
  EXPECT_EQ(log.err, "");

  const Outcome json = run({"log", "--json", "--limit", "1"});
  EXPECT_EQ(json.status, 0);
  const std::string bytes = readFile(history);
  const std::size_t lastLine = bytes.rfind('\n', bytes.size() - 2);
  EXPECT_EQ(json.out, bytes.substr(lastLine + 1));
}

TEST_F(ClientProgram, AllowAsksBeforeItGrantsWhatTheBackendCanDo) {
  const std::vector<std::string> allow{"allow",  " HTTPS://C.test", "--backend",
                                       "claude", "--with",          R"({"tool":"Read"})"};
  const std::string question =
      "claude-restricted, version 1\ncan use: Read\nthe site that asks writes the question and "
      "reads the answer, so it can learn what any file you can read holds\nAccept this for  "
      "HTTPS://C.test? [y/N] ";
  const Outcome no = run(allow);
  EXPECT_EQ(no.status, 0);
  EXPECT_EQ(no.out, question + "Nothing granted.\n");

  const Outcome yes = run(allow, " Yes \n");
  EXPECT_EQ(yes.status, 0);
  ASSERT_EQ(yes.out.substr(0, question.size()), question);
  EXPECT_EQ(withoutTimes(yes.out.substr(question.size())),
            "granted claude (everything) to https://c.test (saved), accepting claude-restricted "
            "version 1, using Read\nsaved the configuration to " +
                config_ + "\n");
  EXPECT_NE(readFile(config_).find("\"origin\": \"https://c.test\""), std::string::npos);

  // Without a power that needs accepting, and with --yes, nothing is asked.
  const Outcome plain = run({"allow", "https://a.test", "--backend", "ollama"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(withoutTimes(plain.out), "granted ollama (strict) to https://a.test (saved)\nsaved "
                                     "the configuration to " +
                                         config_ + "\n");
}

TEST_F(ClientProgram, RevokeBlockAndTheChangesForThisRunOnly) {
  const std::string refusal = "No gateway is running, so a change for this run only would be "
                              "lost as this command ends. Leave out --run to save it, or start "
                              "the gateway.\n";
  for (const auto &words : std::vector<std::vector<std::string>>{
           {"allow", "https://a.test", "--backend", "claude", "--run", "--yes"},
           {"revoke", "not a site", "--run"},
           {"block", "https://a.test", "--run"}}) {
    const Outcome o = run(words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, refusal);
  }

  const Outcome block = run({"block", "https://b.test"});
  EXPECT_EQ(block.status, 0);
  EXPECT_EQ(withoutTimes(block.out),
            "blocked https://b.test (saved)\nsaved the configuration to " + config_ + "\n");
  const Outcome revoke = run({"revoke", "HTTPS://B.TEST"});
  EXPECT_EQ(revoke.status, 0);
  EXPECT_EQ(withoutTimes(revoke.out),
            "removed https://b.test (saved)\nsaved the configuration to " + config_ + "\n");
  const Outcome again = run({"revoke", "https://b.test"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Nothing to change.\n");

  const Outcome bad = run({"block", "ftp://b.test"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err, "");
}

TEST_F(ClientProgram, DumpCheckAndCompact) {
  const Outcome dump = run({"dump"});
  EXPECT_EQ(dump.status, 0);
  EXPECT_EQ(dump.out.substr(0, 2), "{\n");

  const std::string file = (home / "dumped.json").string();
  { std::ofstream(file) << "to be replaced"; }
  const Outcome toFile = run({"dump", "--output", file});
  EXPECT_EQ(toFile.status, 0);
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(toFile.err, "");
  EXPECT_EQ(readFile(file), dump.out);

  const Outcome same = run({"check", file});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "No difference: loading this file changes nothing.\n");

  const std::string broken = (home / "broken.json").string();
  { std::ofstream(broken) << "{"; }
  const Outcome unusable = run({"check", broken});
  EXPECT_EQ(unusable.status, 1);
  EXPECT_EQ(unusable.err.rfind("The file cannot be used: ", 0), 0u) << unusable.err;

  for (const std::string &missing : {std::string("nothing/here.json"), home.string()}) {
    const Outcome none = run({"check", missing});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "There is no file " + missing + ".\n");
  }

  const Outcome compact = run({"compact"});
  EXPECT_EQ(compact.status, 0);
  EXPECT_EQ(compact.out, "The history is as the retention keeps it: " +
                             std::to_string(historyLines()) + " events.\n");
}

TEST_F(ClientProgram, AConfigurationThatCannotBeUsedStopsTheCommand) {
  const std::string file = (home / "bad.json").string();
  { std::ofstream(file) << "not json"; }
  const Outcome o = run({"status", "--config", file});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("No gateway is running. Cannot use the configuration " + file + ": ", 0),
            0u)
      << o.err;
}

// A file named by --config that is not there is never stood in for by the built-in
// configuration: serve and the commands say so, and touch nothing.
TEST_F(ClientProgram, AConfigurationNamedThatIsMissingIsAnError) {
  const std::string missing = "cfg/nonexistent.json";
  for (const auto &words : std::vector<std::vector<std::string>>{
           {"serve", "--port", "0", "--config", missing},
           {"status", "--config", missing},
           {"allow", "http://localhost:8040", "--backend", "ollama", "--config", missing},
           {"log", "--config", missing},
           {"settings", "--config", missing}}) {
    const Outcome o = run(words);
    EXPECT_EQ(o.status, 1) << words[0];
    EXPECT_EQ(o.out, "") << words[0];
    const std::string said = "There is no file " + missing + ".\n";
    EXPECT_TRUE(o.err.ends_with(said)) << o.err;
  }
  EXPECT_FALSE(std::filesystem::exists(history));
  EXPECT_FALSE(std::filesystem::exists(home / missing));
}

// A filter that does not read is refused with its reason, never set aside.
TEST_F(ClientProgram, ALogFilterThatIsNotAnOriginIsRefused) {
  EXPECT_EQ(run({"block", "http://localhost:8000"}).status, 0);
  const std::string notOrigin =
      "Not an origin: \"localhost:8000\"; a URL begins with http:// or https://.\n";
  for (const auto &words : std::vector<std::vector<std::string>>{
           {"log", "--site", "localhost:8000"}, {"log", "--site", "localhost:8000", "--json"}}) {
    const Outcome o = run(words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, notOrigin);
  }
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  const Outcome o = run({"log", "--site", "localhost:8000"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, notOrigin);
}

} // namespace

namespace {

TEST_F(ClientProgram, PermissionsAndARefusedChange) {
  const Outcome permissions = run({"permissions"});
  EXPECT_EQ(permissions.status, 0);
  EXPECT_EQ(permissions.out,
            "Configuration: the built-in default\nhttps://marrowvane.app\n  claude (everything) "
            "(saved)\n  codex (everything) (saved)  NEEDS ACCEPTANCE of codex-headless version "
            "1, using Read; Run\n  agy (everything) (saved)  NEEDS ACCEPTANCE of agy-headless "
            "version 2, using Read in workdir; Write in workdir\n  ollama (strict) (saved)\n");
  EXPECT_EQ(permissions.err, "");

  // The refusal's sentence is the failure: on standard error, with exactly one line end.
  const Outcome refused = run({"scope", "set", "s2", "--right", R"({"tool":"Read"})"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(withoutTimes(refused.err),
            "could not change a scope: the scope s2 gives rights and names no policy; name one, "
            "even one with no rules, to say what screens it\n");

  const Outcome explain = run({"explain", "no such ref"});
  EXPECT_EQ(explain.status, 1);
  EXPECT_EQ(explain.err, "No request has that ref.\n");

  // A ref that is not UTF-8 is the request's failure, not an answer of the gateway.
  const Outcome notText = run({"explain", "\xff"});
  EXPECT_EQ(notText.status, 1);
  EXPECT_EQ(notText.out, "");
  EXPECT_EQ(notText.err, "The query parameter \"ref\" of the request is not valid UTF-8.\n");
}

} // namespace

namespace {

using RunningGateway = ClientProgram;

TEST_F(RunningGateway, CommandsGoToTheRunningGateway) {
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  const Outcome status = run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "Running, with a configuration of 1 site.\n");

  // A change for this run only is the running gateway's to keep.
  const Outcome block = run({"block", "https://b.test", "--run"});
  EXPECT_EQ(block.status, 0) << block.err;
  EXPECT_EQ(withoutTimes(block.out), "blocked https://b.test (this run only)\n");
  EXPECT_EQ(block.err, "");
  EXPECT_EQ(run({"status"}).out, "Running, with a configuration of 2 sites.\n");

  // The gateway's own file, however it is written, is the one it answers for.
  EXPECT_EQ(run({"status", "--config", (config.parent_path() / "." / "config.json").string()}).out,
            "Running, with a configuration of 2 sites.\n");
  // Another file named is refused, with both files named, and nothing changes.
  const std::string other = (home / "other.json").string();
  writeFile(other, "{}\n");
  const std::string refusal = "The gateway that is running uses the configuration " + config_ +
                              ", not " + other +
                              ": leave out --config to work on it, or stop it to work on the "
                              "other file.\n";
  for (const auto &words : std::vector<std::vector<std::string>>{
           {"status", "--config", other},
           {"allow", "http://localhost:8040", "--backend", "ollama", "--config", other},
           {"dump", "--config", other}}) {
    const Outcome o = run(words);
    EXPECT_EQ(o.status, 1) << words[0];
    EXPECT_EQ(o.out, "") << words[0];
    EXPECT_EQ(o.err, refusal) << words[0];
  }
  EXPECT_EQ(readFile(other), "{}\n");
  // A name that cannot be made absolute is another file too, not the failure of a library.
  const Outcome empty = run({"status", "--config", ""});
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(empty.err.starts_with("The gateway that is running uses the configuration " +
                                    config_ + ", not "))
      << empty.err;
  EXPECT_EQ(run({"status"}).out, "Running, with a configuration of 2 sites.\n");

  // The gateway holds the history: compacting and reading it go through it.
  const Outcome compact = run({"compact"});
  EXPECT_EQ(compact.status, 0);
  EXPECT_EQ(compact.out.rfind("The history is as the retention keeps it: ", 0), 0u) << compact.out;
  const Outcome log = run({"log", "--limit", "1"});
  EXPECT_EQ(withoutTimes(log.out), "blocked https://b.test (this run only)\n");

  // Over the socket the same failure is the server's bare 500, and the gateway serves on.
  const Outcome notText = run({"explain", "\xff"});
  EXPECT_EQ(notText.status, 1);
  EXPECT_EQ(notText.err, "The gateway answered 500.\n");
  EXPECT_EQ(run({"status"}).status, 0);
}

// Reloads beside blocks and allows against the running gateway: every change that said it was
// saved stands afterwards, in the file and in the gateway.
TEST_F(RunningGateway, ReloadsRacingSavedChangesUndoNone) {
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  std::atomic<bool> changing = true;
  std::vector<std::thread> reloaders;
  for (int r = 0; r < 2; ++r)
    reloaders.emplace_back([&] {
      while (changing)
        (void)run({"reload"});
    });
  constexpr int sites = 40;
  std::atomic<int> saidSaved = 0;
  std::vector<std::thread> changers;
  for (int i = 0; i < sites; ++i)
    changers.emplace_back([&, i] {
      const std::string site = "https://s" + std::to_string(i) + ".test";
      const Outcome o =
          i % 2 ? run({"block", site}) : run({"allow", site, "--backend", "claude", "--yes"});
      if (o.status == 0 && o.out.find("saved the configuration to ") != std::string::npos)
        ++saidSaved;
      else
        ADD_FAILURE() << site << ": " << o.out << o.err;
    });
  for (auto &c : changers)
    c.join();
  changing = false;
  for (auto &r : reloaders)
    r.join();
  EXPECT_EQ(saidSaved, sites);

  EXPECT_EQ(run({"reload"}).status, 0);
  const std::string file = readFile(config);
  const std::string shown = run({"permissions"}).out;
  for (int i = 0; i < sites; ++i) {
    const std::string site = "https://s" + std::to_string(i) + ".test";
    EXPECT_NE(file.find('"' + site + '"'), std::string::npos) << site;
    const std::string line = i % 2 ? site + "  BLOCKED\n" : site + "\n  claude";
    EXPECT_NE(shown.find(line), std::string::npos) << site << "\n" << shown;
  }
}

// A file edited by hand while the gateway runs: the next saved change is made on top of the
// edit; an edit that does not load is left as it is and the save refused with what to do.
TEST_F(RunningGateway, ASaveKeepsAHandEdit) {
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  writeFile(config, R"({"version": 1,
  "backends": [{"label": "local", "protocol": "openai", "url": "http://127.0.0.1:9/v1"}],
  "scopes": {"strict": {}},
  "sites": [{"origin": "https://by-hand.test", "grants": [{"backend": "local", "scope": "strict"}]}]}
)");
  const Outcome block = run({"block", "https://b.test"});
  EXPECT_EQ(block.status, 0) << block.err;
  EXPECT_EQ(withoutTimes(block.out), "loaded the configuration from " + config_ +
                                         ", 1 site\nblocked https://b.test (saved)\n"
                                         "saved the configuration to " +
                                         config_ + "\n");
  std::string file = readFile(config);
  EXPECT_NE(file.find("\"https://by-hand.test\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"https://b.test\""), std::string::npos) << file;

  file.insert(file.find("\"sites\""), "\"unknown\": 1, ");
  writeFile(config, file);
  const Outcome refused = run({"block", "https://c.test"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.find("(saved)"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("could not save the configuration to " + config_ +
                             ": it changed since the gateway last read or wrote it"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_NE(refused.err.find("run \"marrowvane-gateway reload\""), std::string::npos);
  EXPECT_EQ(readFile(config), file);
  // Not saved, so not made.
  EXPECT_EQ(run({"permissions"}).out.find("https://c.test"), std::string::npos);
}

// A change that cannot be saved is not made, and the command fails: whichever change it is,
// its first line never says it was saved, and once the file is mended it can be made again.
TEST_F(RunningGateway, AChangeThatCannotBeSavedIsNotMade) {
  writeFile(config, R"({"version": 1,
  "backends": [{"label": "ollama", "protocol": "ollama", "url": "http://127.0.0.1:9"}],
  "scopes": {"strict": {}},
  "sites": [{"origin": "http://localhost:8000", "grants": [{"backend": "ollama", "scope": "strict"}]}]}
)");
  const std::string good = readFile(config);
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  const std::string broken =
      good.substr(0, good.find(',')) + ",," + good.substr(good.find(',') + 1);
  writeFile(config, broken);
  const std::string before = run({"dump"}).out;
  const std::vector<std::vector<std::string>> changes{
      {"allow", "http://localhost:8052", "--backend", "ollama"},
      {"revoke", "http://localhost:8000"},
      {"block", "http://localhost:8053"},
      {"scope", "set", "wide"}};
  for (const auto &words : changes) {
    const Outcome o = run(words);
    EXPECT_EQ(o.status, 1) << words[0] << ": " << o.out;
    EXPECT_EQ(o.out, "") << words[0];
    EXPECT_EQ(o.err.find("(saved)"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("mend it and run \"marrowvane-gateway reload\""), std::string::npos)
        << o.err;
  }
  EXPECT_EQ(run({"dump"}).out, before);
  EXPECT_EQ(readFile(config), broken);

  writeFile(config, good);
  EXPECT_EQ(run({"reload"}).status, 0);
  const Outcome allow = run(changes[0]);
  EXPECT_EQ(allow.status, 0) << allow.err;
  EXPECT_EQ(withoutTimes(allow.out), "granted ollama (strict) to http://localhost:8052 (saved)\n"
                                     "saved the configuration to " +
                                         config_ + "\n");
  EXPECT_NE(readFile(config).find("\"http://localhost:8052\""), std::string::npos);
}

} // namespace
