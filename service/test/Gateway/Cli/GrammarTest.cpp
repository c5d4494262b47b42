/*
 * Checks how the words of a command line become either an action to run or an exit with a status
 * and texts for the two output streams. The helpers form a chain: `parse` calls the parser with an
 * asker that declines, `parsed` insists on success, and `runOf` and `cmdOf` unwrap the variants
 * down to one command. `refusal` takes the other branch and keeps the first line of the error
 * text. The refusal and help tests compare literal texts, so a change of wording in the grammar
 * has to be made here too.
 */
#include "Gateway/Cli/Grammar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gateway::cli {
namespace {

// Fills the asker parameter for tests that only look at the parsed form; the one that calls the
// asker passes its own.
bool neverAsked(const std::string &) { return false; }

std::expected<Action, ParseExit> parse(std::vector<std::string> args) {
  return parseCommandLine(args, &neverAsked);
}

// A refusal fails the test with the error text and yields Settings, so a caller that goes on to
// `std::get` another type gets `std::bad_variant_access` instead of reading an absent value.
Action parsed(std::vector<std::string> args) {
  auto result = parse(args);
  EXPECT_TRUE(result) << (result ? "" : result.error().err);
  return result ? std::move(*result) : Action{Settings{}};
}

const gateway::cli::Run &runOf(const Action &action) { return std::get<gateway::cli::Run>(action); }

// The reference points into `action`. Tests that keep a command past one statement either name the
// Action first or copy the command into a value, since the temporary from `parsed` dies at the end
// of the statement.
template <class T> const T &cmdOf(const Action &action) {
  return std::get<T>(runOf(action).command.cmd);
}

// The message of a refusal: the first line of what goes to standard error.
std::string refusal(std::vector<std::string> args) {
  auto result = parse(args);
  // An unexpected success becomes a text that matches no expected message, so the comparison in
  // the caller fails and shows it.
  if (result)
    return "(parsed)";
  EXPECT_EQ(result.error().status, 1);
  // A refusal writes to standard error alone, unlike help, which uses `out` and status 0.
  EXPECT_EQ(result.error().out, "");
  const std::string &err = result.error().err;
  return err.substr(0, err.find('\n'));
}

TEST(CliGrammar, ServeOptions) {
  // Port and config stay unset rather than taking defaults, which keeps an absent port distinct
  // from the explicit 0 below.
  EXPECT_EQ(std::get<Serve>(parsed({"serve"})).options,
            (Options{std::nullopt, std::nullopt, AskAnywhere{}}));
  EXPECT_EQ(std::get<Serve>(parsed({"serve", "--port=8080"})).options,
            std::get<Serve>(parsed({"serve", "--port", "8080"})).options);
  EXPECT_EQ(
      std::get<Serve>(parsed({"serve", "--ask-in", "browser", "--config", "c.json", "--port", "0"}))
          .options,
      (Options{0, "c.json", AskInBrowser{}}));
  const std::vector<std::pair<std::string, Asking>> words{
      {"auto", AskAnywhere{}},
      {"terminal", AskInTerminal{}},
      {"zenity", AskInDialog{DialogTool::Zenity}},
      {"kdialog", AskInDialog{DialogTool::Kdialog}},
      {"osascript", AskInDialog{DialogTool::Osascript}},
      {"powershell", AskInDialog{DialogTool::Powershell}}};
  for (const auto &[word, asking] : words)
    EXPECT_EQ(std::get<Serve>(parsed({"serve", "--ask-in", word})).options.asking, asking) << word;
}

TEST(CliGrammar, ConfigBelongsToTheCommand) {
  // The option stands after `status`; in front of the command it is refused, as the `--config FILE
  // status` case in Refusals shows.
  const Action status = parsed({"status", "--config", "FILE"});
  EXPECT_EQ(runOf(status).config, "FILE");
  EXPECT_TRUE(std::holds_alternative<CmdStatus>(runOf(status).command.cmd));
  EXPECT_FALSE(runOf(status).command.outFile);
  EXPECT_EQ(std::get<Settings>(parsed({"settings", "--config=x"})).config, "x");
  EXPECT_FALSE(std::get<Settings>(parsed({"settings"})).config);

  // The enclosing level takes the option after the sub-command's own words.
  for (const auto &args : {std::vector<std::string>{"scope", "set", "N", "--config", "F"},
                           std::vector<std::string>{"scope", "--config", "F", "set", "N"}}) {
    const Action action = parsed(args);
    EXPECT_EQ(runOf(action).config, "F");
    EXPECT_EQ(cmdOf<CmdSetScope>(action).name, "N");
    EXPECT_TRUE(cmdOf<CmdSetScope>(action).rights.empty());
    EXPECT_FALSE(cmdOf<CmdSetScope>(action).policy);
  }
}

TEST(CliGrammar, ClientCommands) {
  // Two flags fold into one `form` value: `--json` alone gives Lines, and `--without-text` on top
  // gives LinesWithoutText.
  EXPECT_EQ(cmdOf<CmdLog>(parsed({"log", "--json", "--without-text"})).form,
            LogForm::LinesWithoutText);
  EXPECT_EQ(cmdOf<CmdLog>(parsed({"log", "--json"})).form, LogForm::Lines);
  const CmdLog plain = cmdOf<CmdLog>(parsed({"log"}));
  EXPECT_EQ(plain.form, LogForm::InWords);
  EXPECT_FALSE(plain.limit);
  EXPECT_FALSE(plain.site);
  const CmdLog some = cmdOf<CmdLog>(parsed({"log", "--site", " A ", "--limit", "3"}));
  EXPECT_EQ(some.limit, 3);
  EXPECT_EQ(some.site, " A ");

  EXPECT_TRUE(cmdOf<CmdAnswer>(parsed({"answer", "R", "yes"})).answer);
  EXPECT_FALSE(cmdOf<CmdAnswer>(parsed({"answer", "R", "no"})).answer);
  EXPECT_EQ(cmdOf<CmdAnswer>(parsed({"answer", "R", "no"})).ref, "R");
  EXPECT_EQ(cmdOf<CmdExplain>(parsed({"explain", "r1"})).ref, "r1");
  EXPECT_EQ(cmdOf<CmdCheck>(parsed({"check", "new.json"})).file, "new.json");
  EXPECT_EQ(cmdOf<CmdRemoveScope>(parsed({"scope", "remove", "s"})).name, "s");

  const CmdRevoke revoke = cmdOf<CmdRevoke>(parsed({"revoke", "--run", "https://a.b"}));
  EXPECT_EQ(revoke.site, "https://a.b");
  EXPECT_EQ(revoke.lasting, Lasting::ThisRun);
  EXPECT_EQ(cmdOf<CmdBlock>(parsed({"block", "x"})).lasting, Lasting::Persisted);

  // The output file sits on the command wrapper beside `cmd`, so it is checked there; the four
  // commands in the loop below leave it unset.
  const Action dump = parsed({"dump", "--output", "out.json"});
  EXPECT_TRUE(std::holds_alternative<CmdDump>(runOf(dump).command.cmd));
  EXPECT_EQ(runOf(dump).command.outFile, "out.json");
  for (const char *word : {"status", "permissions", "reload", "compact"})
    EXPECT_FALSE(runOf(parsed({word})).command.outFile) << word;

  const CmdScreenTest bare = cmdOf<CmdScreenTest>(parsed({"screen-test"}));
  EXPECT_FALSE(bare.scope || bare.ref || bare.text);
  const CmdScreenTest all =
      cmdOf<CmdScreenTest>(parsed({"screen-test", "hello there", "--ref", "r", "--scope", "s"}));
  EXPECT_EQ(all.text, "hello there");
  EXPECT_EQ(all.ref, "r");
  EXPECT_EQ(all.scope, "s");
  // After `--` a word with a leading dash is an operand; without it the same `-x` is refused as an
  // option.
  EXPECT_EQ(cmdOf<CmdScreenTest>(parsed({"screen-test", "--", "-x"})).text, "-x");
}

TEST(CliGrammar, AllowAndItsConfirmation) {
  const CmdAllow bare = cmdOf<CmdAllow>(parsed({"allow", "SITE", "--backend", "B"}));
  EXPECT_EQ(bare.site, "SITE");
  EXPECT_EQ(bare.backend, "B");
  EXPECT_TRUE(bare.powers.empty());
  EXPECT_FALSE(bare.scope);
  EXPECT_EQ(bare.lasting, Lasting::Persisted);
  EXPECT_TRUE(std::holds_alternative<Ask>(bare.confirm));

  // Options stand on both sides of the operand and in both spellings, and repeated `--with` values
  // are collected in the order given.
  const CmdAllow full = cmdOf<CmdAllow>(
      parsed({"allow", "--with", R"({"tool":"Web"})", "--backend=claude", "--with",
              R"({"tool":"Read","in":["~"]})", "S", "--scope", "sc", "--run", "--yes"}));
  // Must be fatal, because the next lines index the vector.
  ASSERT_EQ(full.powers.size(), 2u);
  EXPECT_EQ(full.powers[0], *llm::powerFromText(R"({"tool":"Web"})"));
  EXPECT_EQ(full.powers[1], *llm::powerFromText(R"({"tool":"Read","in":["~"]})"));
  EXPECT_EQ(full.scope, "sc");
  EXPECT_EQ(full.lasting, Lasting::ThisRun);
  EXPECT_TRUE(std::holds_alternative<Confirmed>(full.confirm));

  // `Ask` holds the asker it was given.
  bool asked = false;
  const std::vector<std::string> args{"discover", "--add"};
  // The assignment records the call and is also the answer, so one lambda shows both that `ask`
  // reaches it and that its result comes back.
  auto action = parseCommandLine(args, [&](const std::string &) { return asked = true; });
  ASSERT_TRUE(action);
  // Within a TEST body plain `Run` would name the private member function of `testing::Test`,
  // hence the qualified type.
  const auto &add = std::get<CmdAddBackends>(std::get<gateway::cli::Run>(*action).command.cmd);
  EXPECT_TRUE(add.names.empty());
  EXPECT_TRUE(std::get<Ask>(add.confirm).ask("Add? "));
  EXPECT_TRUE(asked);
}

TEST(CliGrammar, Discover) {
  EXPECT_TRUE(std::holds_alternative<CmdDiscover>(runOf(parsed({"discover"})).command.cmd));
  const CmdAddBackends add =
      cmdOf<CmdAddBackends>(parsed({"discover", "--add", "--yes", "a", "b"}));
  EXPECT_EQ(add.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::holds_alternative<Confirmed>(add.confirm));
}

TEST(CliGrammar, Refusals) {
  // Each pair is a command line and the first line of its refusal. Abbreviations such as `stat` or
  // `--conf`, a second `--port` and a flag with a value are refused as invalid. For `--limit` two
  // checks differ: 99999999999999999999 exceeds the signed 64-bit maximum of about 9.2e18 and
  // cannot be parsed, while 0 and -1 parse and then fail the range rule.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{}, "Missing: COMMAND"},
      {{"scope"}, "Missing: COMMAND"},
      {{"scope", "--config", "F"}, "Missing: COMMAND"},
      {{"frobnicate"}, "Invalid argument `frobnicate'"},
      {{"scope", "NAME", "set"}, "Invalid argument `NAME'"},
      {{"status", "extra"}, "Invalid argument `extra'"},
      {{"--config", "FILE", "status"}, "Invalid option `--config'"},
      {{"status", "--conf", "FILE"}, "Invalid option `--conf'"},
      {{"stat"}, "Invalid argument `stat'"},
      {{"screen-test", "-x"}, "Invalid option `-x'"},
      {{"serve", "--port", "1", "--port", "2"}, "Invalid option `--port'"},
      {{"allow", "S", "--backend", "a", "--run=yes"}, "Invalid option `--run=yes'"},
      {{"status", "--config"}, "The option `--config` expects an argument."},
      {{"allow", "S", "--backend"}, "The option `--backend` expects an argument."},
      {{"allow", "SITE"}, "Missing: --backend NAME"},
      {{"allow"}, "Missing: SITE --backend NAME"},
      {{"answer", "R"}, "Missing: yes|no"},
      {{"check"}, "Missing: FILE"},
      {{"scope", "set"}, "Missing: NAME"},
      {{"discover", "--yes"}, "Missing: --add"},
      {{"discover", "a"}, "Missing: --add"},
      {{"serve", "--ask-in", "Terminal"},
       "option --ask-in: Not terminal, browser, auto or a dialog program: Terminal"},
      {{"serve", "--ask-in", "Browser"},
       "option --ask-in: Not terminal, browser, auto or a dialog program: Browser"},
      {{"answer", "R", "YES"}, "say yes or no, not YES"},
      {{"answer", "R", "maybe"}, "say yes or no, not maybe"},
      {{"log", "--limit", "many"}, "option --limit: cannot parse value `many'"},
      {{"log", "--limit="}, "option --limit: cannot parse value `'"},
      {{"log", "--limit", "99999999999999999999"},
       "option --limit: cannot parse value `99999999999999999999'"},
      {{"log", "--limit", "0"}, "option --limit: a limit is a whole number from 1 up, not 0"},
      {{"log", "--limit=-1"}, "option --limit: a limit is a whole number from 1 up, not -1"},
      {{"serve", "--port", "8080x"}, "option --port: cannot parse value `8080x'"},
      {{"allow", "S", "--backend", "b", "--with", "{\"tool\":\"Sing\"}"},
       "option --with: " + llm::powerFromText("{\"tool\":\"Sing\"}").error()},
  };
  for (const auto &[args, message] : cases) {
    std::string line;
    for (const auto &a : args)
      line += a + " ";
    EXPECT_EQ(refusal(args), message) << line;
  }
}

// A port is never wrapped into another port.
TEST(CliGrammar, PortOutsideItsRangeIsRefused) {
  // Cut to 16 bits these would pass for other ports: 65536 for 0, 70000 for 4464, -1 for 65535,
  // and both -65535 and 4294967297 for 1.
  for (const std::string word : {"65536", "70000", "-1", "-65535", "4294967297"})
    EXPECT_EQ(refusal({"serve", "--port", word}),
              "option --port: a port is a whole number from 0 to 65535, not " + word);
  for (const std::string word : {"0", "1", "65535"})
    EXPECT_EQ(std::get<Serve>(parsed({"serve", "--port", word})).options.port, std::stoll(word));
}

TEST(CliGrammar, RefusalEndsWithTheUsageOfItsLevel) {
  EXPECT_EQ(parse({"allow", "S"}).error().err,
            "Missing: --backend NAME\n\n"
            "Usage: marrowvane-gateway allow [--config FILE] SITE --backend NAME\n"
            "                                [--with JSON] [--scope NAME] [--run] [--yes]\n");
  // `--config` is absent from this usage because it belongs to the enclosing `scope` level.
  EXPECT_EQ(parse({"scope", "set", "n", "--bad"}).error().err,
            "Invalid option `--bad'\n\n"
            "Usage: marrowvane-gateway scope set NAME [--right JSON] [--policy NAME]\n");
  EXPECT_EQ(parse({}).error().err, "Missing: COMMAND\n\nUsage: marrowvane-gateway COMMAND\n");
}

TEST(CliGrammar, HelpAtEveryLevel) {
  // Help travels on the error side of the result too, but with status 0 and its text for standard
  // output.
  const auto help = [](std::vector<std::string> args) {
    auto result = parse(args);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error().status, 0);
    EXPECT_EQ(result.error().err, "");
    return result.error().out;
  };
  // Compared whole, this pins the column layout and the wrapping of long descriptions; the calls
  // further down look at the beginning of the usage line.
  EXPECT_EQ(help({"status", "-h"}), "Usage: marrowvane-gateway status [--config FILE]\n"
                                    "\n"
                                    "  Ask how the gateway is\n"
                                    "\n"
                                    "Available options:\n"
                                    "  --config FILE          The configuration to read and to "
                                    "save to (default:\n"
                                    "                         marrowvane-gateway/config.json in "
                                    "the XDG config\n"
                                    "                         directory; without a file, the "
                                    "built-in one)\n"
                                    "  -h,--help              Show this help text\n");
  // Help wins over what is still missing, and is that of the level it stands in.
  EXPECT_EQ(help({"allow", "--help"}).substr(0, 32), "Usage: marrowvane-gateway allow ");
  // 36 is the length of the expected prefix, trailing space included; it tells the `set` level
  // from `scope` alone.
  EXPECT_EQ(help({"scope", "set", "--help"}).substr(0, 36), "Usage: marrowvane-gateway scope set ");
  const std::string root = help({"--help"});
  std::size_t at = root.find("Available commands:");
  ASSERT_NE(at, std::string::npos);
  for (const char *word :
       {"serve", "settings", "status", "permissions", "log", "allow", "revoke", "block", "dump",
        "reload", "compact", "check", "answer", "explain", "scope", "discover", "screen-test"}) {
    // Each search starts at the previous hit, so the commands must also appear in this order. The
    // line break, indent and trailing space make it match a whole entry.
    const std::size_t next = root.find(std::string("\n  ") + word + " ", at);
    EXPECT_NE(next, std::string::npos) << word;
    at = next;
  }
}

} // namespace
} // namespace gateway::cli
