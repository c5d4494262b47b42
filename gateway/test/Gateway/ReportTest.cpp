/*
 * Checks the path from a probe's finding to what the user reads: a finding becomes a report entry,
 * its label is matched against the configured backends, and the report is then printed, written
 * and read as JSON, listed as aligned text or used to choose backends to add. The small builders
 * at the top make the expected values, so most tests compare whole records instead of single
 * fields. The tests share no mutable state and can run in any order. Expected strings are spelled
 * out in full, so a change of wording, key order or spacing shows up here.
 */
#include "Gateway/Report.hpp"

#include "Gateway/Config/Builtin.hpp"
#include "Llm/Discover/Catalogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace gateway {
namespace {

using llm::LlmCli;

// A backend that is run as a program. The label and the program are separate, so "mine" and
// "claude" can both stand for the same CLI in the tests below.
BackendSpec cli(std::string label, LlmCli which) {
  return BackendSpec{BackendLabel{std::move(label)}, llm::CliBackend{which}};
}

// The three trailing fields are optional and stay unset, so the expected JSON of such a server
// holds just label, protocol and url.
llm::ServerEndpoint endpoint(llm::Protocol protocol, std::string url) {
  return llm::ServerEndpoint{protocol, std::move(url), std::nullopt, std::nullopt, std::nullopt};
}

BackendSpec server(std::string label, llm::Protocol protocol, std::string url) {
  return BackendSpec{BackendLabel{std::move(label)},
                     llm::ServerBackend{endpoint(protocol, std::move(url))}};
}

// The leaves flag says whether asking this backend sends text to another machine; the listing and
// the add question turn it into a warning.
DiscoveryEntry addable(std::string probe, BackendSpec spec, bool leaves) {
  return DiscoveryEntry{std::move(probe), Addable{std::move(spec), leaves}};
}
DiscoveryEntry present(std::string probe, std::string label) {
  return DiscoveryEntry{std::move(probe), Present{BackendLabel{std::move(label)}}};
}
// Without reasons the listing ends at "not found"; with reasons they follow after a colon, joined
// by semicolons.
DiscoveryEntry absent(std::string probe, std::vector<std::string> reasons = {}) {
  return DiscoveryEntry{std::move(probe), Absent{std::move(reasons)}};
}

// The candidate's own name is "ignored" because an entry takes its probe name from the finding and
// its label from the offer. If that word turns up in a result, the wrong field was read.
llm::Finding found(std::string probe, llm::Offered offer) {
  return llm::Finding{probe, llm::Found{llm::Candidate{"ignored", std::move(offer)}}};
}

llm::Offered offerServer(std::string label, std::string url) {
  return llm::OfferServer{
      llm::ConnectionSpec{std::move(label), endpoint(llm::Protocol::OllamaChat, std::move(url))}};
}

// The listing and the add question must describe this backend in the same words, so both tests
// build on this one text.
const std::string claudeWords = "the claude CLI, run with only the tools it is granted";

// ---- Records ----------------------------------------------------------------------------

TEST(FindingEntry, EachOutcomeAndTheLeavesFlag) {
  struct Case {
    const char *what;
    llm::Finding finding;
    DiscoveryEntry entry;
  };
  // Used both as an offer that can be added and as a candidate that is configured already. In the
  // second use the probe is called "probe" and the offer "ol", so the expected entry shows which
  // name goes where.
  const auto local = offerServer("ol", "http://127.0.0.1:11434");
  const std::vector<Case> cases{
      {"a program always leaves", found("p", llm::OfferProgram{"claude", LlmCli::ClaudeCli}),
       addable("p", cli("claude", LlmCli::ClaudeCli), true)},
      {"loopback address", found("p", local),
       addable("p", server("ol", llm::Protocol::OllamaChat, "http://127.0.0.1:11434"), false)},
      {"localhost in capitals", found("p", offerServer("ol", "http://LOCALHOST:1/")),
       addable("p", server("ol", llm::Protocol::OllamaChat, "http://LOCALHOST:1/"), false)},
      {"another host", found("p", offerServer("ol", "http://10.0.0.2:1")),
       addable("p", server("ol", llm::Protocol::OllamaChat, "http://10.0.0.2:1"), true)},
      {"user information cannot pose as loopback",
       found("p", offerServer("ol", "http://127.0.0.1@evil.example/")),
       addable("p", server("ol", llm::Protocol::OllamaChat, "http://127.0.0.1@evil.example/"),
               true)},
      {"an unreadable url leaves", found("p", offerServer("ol", "not a url")),
       addable("p", server("ol", llm::Protocol::OllamaChat, "not a url"), true)},
      {"configured shows the offer's label, not the probe",
       llm::Finding{"probe", llm::Configured{llm::Candidate{"probe", local}}},
       present("probe", "ol")},
      {"passed carries no reason", llm::Finding{"v", llm::Missed{llm::Passed{}}}, absent("v")},
      {"failed reasons in order", llm::Finding{"v", llm::Missed{llm::Failed{{"b", "a"}}}},
       absent("v", {"b", "a"})},
      {"undecided reasons", llm::Finding{"v", llm::Missed{llm::Undecided{{"u"}}}},
       absent("v", {"u"})},
  };
  // EXPECT lets the loop go on after a mismatch, and the text in `what` tells which case failed.
  for (const auto &c : cases)
    EXPECT_EQ(findingEntry(c.finding), c.entry) << c.what;
}

TEST(DiscoveryReport, MarksExactLabelsAndKeepsOrder) {
  // The comparison is by the offer's label and is exact: with "claude" configured, the offer
  // labelled "Claude" can still be added. The probe name "codex" occurs twice, once found and once
  // missed, and the entries are not merged: four findings give four entries, in their places.
  const std::vector<llm::Finding> findings{
      found("claude", llm::OfferProgram{"claude", LlmCli::ClaudeCli}),
      found("codex", llm::OfferProgram{"codex", LlmCli::CodexCli}),
      found("x", llm::OfferProgram{"Claude", LlmCli::ClaudeCli}),
      llm::Finding{"codex", llm::Missed{llm::Failed{{"r"}}}},
  };
  EXPECT_EQ(discoveryReport({BackendLabel{"claude"}}, findings),
            (std::vector<DiscoveryEntry>{
                present("claude", "claude"), addable("codex", cli("codex", LlmCli::CodexCli), true),
                addable("x", cli("Claude", LlmCli::ClaudeCli), true), absent("codex", {"r"})}));
  // Entries come from findings alone; a configured label without a finding adds nothing.
  EXPECT_TRUE(discoveryReport({BackendLabel{"claude"}}, {}).empty());

  // Here the labels are taken from a whole configuration. With codex as its one backend, the
  // second finding, at index 1, turns from addable into present.
  Config config = builtInConfig();
  config.cfgBackends = {cli("codex", LlmCli::CodexCli)};
  EXPECT_EQ(configDiscoveryReport(config, findings)[1], present("codex", "codex"));
}

TEST(DiscoveryRecords, EqualityAndPrintedForms) {
  EXPECT_NE(Addable(cli("a", LlmCli::ClaudeCli), true),
            Addable(cli("a", LlmCli::ClaudeCli), false));
  EXPECT_NE(cli("a", LlmCli::ClaudeCli), server("a", llm::Protocol::OllamaChat, "u"));
  EXPECT_EQ(DiscoveryResult{Absent{}}, DiscoveryResult{Absent{}});
  // Neither value holds any text, so this shows that the state itself takes part in the
  // comparison.
  EXPECT_NE(DiscoveryResult{Present{}}, DiscoveryResult{Absent{}});

  // The printed form follows Haskell's derived Show: record braces, True and False for flags, and
  // parentheses around a constructor that is itself an argument.
  EXPECT_EQ(llm::show(addable("claude", cli("claude", LlmCli::ClaudeCli), true)),
            R"(DiscoveryEntry {entryProbe = "claude", entryResult = Addable )"
            R"((BackendSpec {specLabel = "claude", specKind = CliBackend ClaudeCli}) True})");
  // The second argument is put after the last field and before the closing brace.
  EXPECT_EQ(showDiscoveryEntry(absent("vllm"), "!"),
            R"(DiscoveryEntry {entryProbe = "vllm", entryResult = Absent []}!)");
  // showArg prints a value as the argument of another constructor, hence the parentheses that show
  // would leave out.
  EXPECT_EQ(llm::showArg(DiscoveryResult{Absent{}}), "(Absent [])");
  // The bytes C3 A9 are one code point, 233, printed in decimal. Since the digit 1 comes next, \&
  // has to separate them, or the text would read as code point 2331. The C++ literal is split for
  // a similar reason: a 1 straight after \xA9 would be taken into the hex escape.
  EXPECT_EQ(llm::show(DiscoveryResult{Present{BackendLabel{"\xC3\xA9"
                                                           "1"}}}),
            R"(Present "\233\&1")");
  EXPECT_EQ(llm::show(absent("a\"b", {"x\ny"})),
            R"(DiscoveryEntry {entryProbe = "a\"b", entryResult = Absent ["x\ny"]})");
  EXPECT_EQ(llm::show(ChosenBackend{cli("codex", LlmCli::CodexCli), true}),
            R"(ChosenBackend {chosenBackend = BackendSpec {specLabel = "codex", )"
            R"(specKind = CliBackend CodexCli}, chosenLeaves = True})");
  EXPECT_EQ(llm::showArg(DiscoveryResult{Addable{cli("c", LlmCli::AgyCli), false}}),
            R"((Addable (BackendSpec {specLabel = "c", specKind = CliBackend AgyCli}) False))");
  EXPECT_EQ(llm::show(DiscoveryEntries{{absent("v")}}),
            R"(DiscoveryEntries [DiscoveryEntry {entryProbe = "v", entryResult = Absent []}])");
}

// ---- JSON -------------------------------------------------------------------------------

std::string written(const std::vector<DiscoveryEntry> &entries) {
  return llm::writeJson(discoveryEntriesToJson(entries));
}

// Pass well-formed JSON only: the failures under test are those of the entry reader, not those of
// the JSON parser.
llm::JsonResult<std::vector<DiscoveryEntry>> readBack(std::string_view text) {
  const auto json = llm::parseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  return parseDiscoveryEntries(llm::JsonCursor(*json));
}

TEST(DiscoveryJson, WrittenFormsAndTheRoundTrip) {
  // Holds all three states, both kinds of backend, both values of the flag, and absence with and
  // without reasons, so that the round trip covers each of them.
  const std::vector<DiscoveryEntry> report{
      present("claude", "claude"),
      addable("codex", cli("codex", LlmCli::CodexCli), true),
      absent("vllm"),
      addable("ol", server("ol", llm::Protocol::OllamaChat, "http://127.0.0.1:11434"), false),
      absent("vllm", {"a \"quoted\"\nline", "b"}),
  };
  // Keys are written in alphabetical order inside each object. An empty list of reasons is still
  // written as "why":[], and it has to be, because the reader refuses an absent entry that lacks
  // the key.
  EXPECT_EQ(written(report),
            R"([{"label":"claude","probe":"claude","state":"present"},)"
            R"({"backend":{"cli":"codex","label":"codex"},"leaves":true,"probe":"codex",)"
            R"("state":"addable"},)"
            R"({"probe":"vllm","state":"absent","why":[]},)"
            R"({"backend":{"label":"ol","protocol":"ollama","url":"http://127.0.0.1:11434"},)"
            R"("leaves":false,"probe":"ol","state":"addable"},)"
            R"({"probe":"vllm","state":"absent","why":["a \"quoted\"\nline","b"]}])");
  EXPECT_EQ(readBack(written(report)), report);
  EXPECT_EQ(written({}), "[]");
  EXPECT_EQ(llm::writeJson(discoveryAnswerToJson(DiscoveryEntries{})), R"({"entries":[]})");

  // Any key order, unknown keys and the keys of other states are ignored.
  EXPECT_EQ(readBack(R"([{"state":"present","x":[1],"why":3,"backend":null,"probe":"p",)"
                     R"("label":"l"},{"label":7,"leaves":true,"state":"addable","probe":"c",)"
                     R"("backend":{"label":"c","cli":"codex"}}])"),
            (std::vector<DiscoveryEntry>{present("p", "l"),
                                         addable("c", cli("c", LlmCli::CodexCli), true)}));

  // The answer wraps the array in an object under "entries". readDiscoveryAnswer starts from the
  // raw body, so it parses, unwraps and reads the entries in one call, and it ignores an unknown
  // key such as "more".
  const std::string body = llm::writeJson(discoveryAnswerToJson(DiscoveryEntries{report}));
  EXPECT_EQ(readDiscoveryAnswer(body), report);
  EXPECT_EQ(readDiscoveryAnswer(R"({"entries":[],"more":1})"), std::vector<DiscoveryEntry>{});
}

TEST(DiscoveryJson, ReaderFailuresInTheirOrder) {
  // The order of the checks is fixed by these texts. With probe 1 and state "x" both wrong, the
  // probe is reported; an addable entry that lacks both backend and leaves reports the backend.
  // State words are neither trimmed nor matched without regard to case.
  struct Case {
    const char *text;
    const char *failure;
  };
  // The path after $ leads to the value of the wrong type, such as $[0].why[1] for the number in
  // ["a",2]. A missing key or an unknown state has no such value, so it is reported against the
  // entry, $[0].
  const std::vector<Case> cases{
      {R"({})", "Error in $: parsing [] failed, expected Array, but encountered Object"},
      {R"([{"probe":"p","state":"absent","why":[]},3])",
       "Error in $[1]: parsing entry failed, expected Object, but encountered Number"},
      {R"([{}])", "Error in $[0]: key \"probe\" not found"},
      {R"([{"probe":1,"state":"x"}])",
       "Error in $[0].probe: parsing Text failed, expected String, but encountered Number"},
      {R"([{"probe":"p","state":null}])",
       "Error in $[0].state: parsing Text failed, expected String, but encountered Null"},
      {R"([{"probe":"p","state":"Addable"}])",
       "Error in $[0]: an entry is addable, present or absent, not Addable"},
      {R"([{"probe":"p","state":""}])",
       "Error in $[0]: an entry is addable, present or absent, not "},
      {R"([{"probe":"p","state":" absent","why":[]}])",
       "Error in $[0]: an entry is addable, present or absent, not  absent"},
      {R"([{"probe":"p","state":"addable"}])", "Error in $[0]: key \"backend\" not found"},
      {R"([{"probe":"p","state":"addable","backend":{"label":"c","cli":"codex"},"leaves":"true"}])",
       "Error in $[0].leaves: expected Bool, but encountered String"},
      {R"([{"probe":"p","state":"present"}])", "Error in $[0]: key \"label\" not found"},
      {R"([{"probe":"p","state":"absent"}])", "Error in $[0]: key \"why\" not found"},
      {R"([{"probe":"p","state":"absent","why":"r"}])",
       "Error in $[0].why: parsing [] failed, expected Array, but encountered String"},
      {R"([{"probe":"p","state":"absent","why":null}])",
       "Error in $[0].why: parsing [] failed, expected Array, but encountered Null"},
      {R"([{"probe":"p","state":"absent","why":["a",2]}])",
       "Error in $[0].why[1]: parsing Text failed, expected String, but encountered Number"},
  };
  for (const auto &c : cases) {
    const auto read = readBack(c.text);
    // This has to be an ASSERT, since the next line reads an error that a successful result does
    // not hold.
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().text(), c.failure) << c.text;
  }

  // The backend is held to its own allowed keys.
  const auto extra = readBack(R"([{"probe":"p","state":"addable","leaves":true,)"
                              R"("backend":{"label":"c","cli":"codex","model":"m"}}])");
  ASSERT_FALSE(extra.has_value());
  // The path ends at the backend object, index 0 and then "backend", not at the key "model". The
  // same unknown key directly in the entry would have been ignored.
  EXPECT_EQ(extra.error().path, (llm::JsonPath{std::size_t{0}, std::string("backend")}));

  // Bad syntax, a wrong outer type, a missing "entries", a bad entry and text after the object all
  // give one sentence; the detailed path of the reader does not get this far.
  for (const char *body :
       {"not json", "[]", R"({"entry":[]})", R"({"entries":[{}]})", R"({"entries":[]} x)"})
    EXPECT_EQ(readDiscoveryAnswer(body),
              std::unexpected(std::string("The gateway's answer is not one this program reads.")))
        << body;
}

// ---- Listing ----------------------------------------------------------------------------

TEST(DiscoveryListing, AlignedLinesInReportOrder) {
  EXPECT_EQ(discoveryListing({}), "");
  EXPECT_EQ(discoveryListing({present("ollama", "ollama")}),
            "ollama  found; ollama is in the configuration already\n");
  // The first column is as wide as the longest probe name, 6 for "ollama", plus two spaces. Width
  // is counted in characters, not bytes: the name with two accents has 3 characters in 5 bytes and
  // gets 5 spaces. The warning follows the entry's flag alone, which is why the same claude
  // program appears once with it and once without it.
  EXPECT_EQ(discoveryListing({
                present("ollama", "ol"),
                absent("vllm"),
                addable("claude", cli("claude", LlmCli::ClaudeCli), true),
                addable("claude", cli("mine", LlmCli::ClaudeCli), false),
                absent("\xC3\xA9t\xC3\xA9", {"r1", "r2", "r3"}),
                addable("x", server("vllm", llm::Protocol::OpenAIChat, "http://h:8000/v1"), false),
            }),
            "ollama  found; ol is in the configuration already\n"
            "vllm    not found\n"
            "claude  can be added: claude (" +
                claudeWords +
                "); asking it sends text to another machine\n"
                "claude  can be added: mine (" +
                claudeWords +
                ")\n"
                "\xC3\xA9t\xC3\xA9     not found: r1; r2; r3\n"
                "x       can be added: vllm (the openai server at http://h:8000/v1)\n");
  EXPECT_EQ(describeBackend(BackendLabel{"a"}, llm::CliBackend{LlmCli::CodexCli}),
            "a (the codex CLI, run headless in a sandbox, in the folder it is granted to write)");
}

// Findings judged from made-up observations with the built-in probes, then the report
// against a configuration that has claude already, then its listing.
TEST(DiscoveryListing, FromJudgedFindings) {
  const llm::Discovery &builtIn = llm::catalogue();
  // The trailing return type keeps this a reference to the probe; with a deduced type the lambda
  // would return a copy.
  const auto probe = [&](const std::string &name) -> const llm::Probe & {
    return builtIn.discoveryProbes().at(name);
  };
  // The observation is paired with the probe's first look, and no other look gets one. front()
  // needs the probe to have at least one look.
  const auto judged = [&](const std::string &name, llm::Observation seen) {
    const auto looks = llm::probeLooks(probe(name));
    return llm::judgeProbe(builtIn, name, probe(name), {{looks.front(), std::move(seen)}});
  };
  // An observation has three optional parts. The first holds a server's answer or the reason there
  // was none, the second holds a program's exit code and output, and the third stays unset in this
  // test.
  const llm::Observation listing{llm::Responded{200, std::vector<std::string>{"m"}}, std::nullopt,
                                 std::nullopt};
  const llm::Observation refused{llm::Unanswered{"Transport"}, std::nullopt, std::nullopt};
  const auto ran = [](std::int64_t exit, std::string out) {
    return llm::Observation{std::nullopt, llm::Ran{exit, std::move(out)}, std::nullopt};
  };
  const std::vector<llm::Finding> findings{
      judged("ollama", listing),
      judged("vllm", refused),
      judged("claude", ran(0, "2.1 (Claude Code)")),
      judged("codex", ran(0, "codex-cli 0.9")),
  };
  // The configured labels come in at this step: judgeProbe was not handed them, so claude is still
  // an offer in the findings and becomes present here.
  const auto report = discoveryReport({BackendLabel{"claude"}}, findings);
  EXPECT_EQ(report[0],
            addable("ollama", server("ollama", llm::Protocol::OllamaChat, "http://127.0.0.1:11434"),
                    false));
  EXPECT_EQ(discoveryListing(report),
            "ollama  can be added: ollama (the ollama server at http://127.0.0.1:11434)\n"
            "vllm    not found: no answer: Transport\n"
            "claude  found; claude is in the configuration already\n"
            "codex   can be added: codex (the codex CLI, run headless in a sandbox, in the folder "
            "it is granted to write); asking it sends text to another machine\n");
}

// ---- Adding -----------------------------------------------------------------------------

// A choice as text, so that a failure shows what was chosen.
std::string shown(const std::expected<std::vector<ChosenBackend>, std::string> &choice) {
  // The prefix keeps a refusal apart from a printed list, so comparing two such texts also tells
  // success from failure.
  return choice ? llm::show(*choice) : "refused: " + choice.error();
}

TEST(ChooseBackends, WithoutNamesTheLocalPowerFreeOnes) {
  const auto local = server("ol", llm::Protocol::OllamaChat, "http://127.0.0.1:11434");
  const auto other = server("vl", llm::Protocol::OpenAIChat, "http://[::1]:8000/v1");
  // Nothing to choose from is an empty choice, not a refusal, as long as no name was asked for.
  EXPECT_EQ(shown(chooseBackends({}, {})), "[]");
  EXPECT_EQ(shown(chooseBackends({}, {present("a", "a"), absent("b", {"r"})})), "[]");
  // Without names, an entry is taken if it can be added, keeps text on this machine and its
  // backend asks for no power. Here "far" drops out by its flag and "codex" by its power, which
  // leaves "ol" and "vl" in report order.
  const std::vector<DiscoveryEntry> report{
      addable("ol", local, false),
      addable("far", server("far", llm::Protocol::OllamaChat, "http://h"), true),
      // granted nothing, this agent still asks for a power
      addable("codex", cli("codex", LlmCli::CodexCli), false),
      addable("vl", other, false),
  };
  EXPECT_EQ(shown(chooseBackends({}, report)),
            shown(std::vector<ChosenBackend>{{local, false}, {other, false}}));
}

TEST(ChooseBackends, ByNamesFirstMatchAndFirstError) {
  const auto codex = cli("codex", LlmCli::CodexCli);
  const auto mine = cli("mine", LlmCli::ClaudeCli);
  // A name may match a probe or a label, and the report sets the two against each other. "shared"
  // is the label of the present entry "dup" and also a later probe; "gone" is an absent probe and
  // also the label of a later entry that could be added. In both cases the earlier entry decides.
  const std::vector<DiscoveryEntry> report{
      addable("codex", codex, true),
      addable("claude", mine, true),
      present("ollama", "ol"),
      absent("vllm"),
      absent("lm", {"a", "b"}),
      present("dup", "shared"),
      addable("shared", codex, false),
      absent("gone"),
      addable("x", cli("gone", LlmCli::AgyCli), true),
  };
  using Chosen = std::vector<ChosenBackend>;
  const auto refused = [](std::string sentence) {
    return std::expected<Chosen, std::string>(std::unexpect, std::move(sentence));
  };
  struct Case {
    std::vector<std::string> names;
    std::expected<Chosen, std::string> result;
  };
  // Repeats are kept: "mine", "claude", "codex", "codex" give four choices, the first two of the
  // same backend. One bad name refuses the whole request, so "codex" with "none" adds nothing, and
  // of "x1" and "y1" the first is reported. A present entry is named by its label, so asking for
  // "ollama" answers about "ol".
  const std::vector<Case> cases{
      {{"codex"}, Chosen{{codex, true}}},
      {{"mine", "claude", "codex", "codex"},
       Chosen{{mine, true}, {mine, true}, {codex, true}, {codex, true}}},
      {{"ollama"}, refused("ol is in the configuration already.")},
      {{"ol"}, refused("ol is in the configuration already.")},
      {{"vllm"}, refused("vllm was not found.")},
      {{"lm"}, refused("lm was not found: a; b.")},
      {{"codex", "none"}, refused("There is no probe or backend called none.")},
      {{"x1", "y1"}, refused("There is no probe or backend called x1.")},
      {{"Codex"}, refused("There is no probe or backend called Codex.")},
      {{"shared"}, refused("shared is in the configuration already.")},
      {{"gone"}, refused("gone was not found.")},
  };
  // Each case needs at least one name, because front() labels the failure.
  for (const auto &c : cases)
    EXPECT_EQ(shown(chooseBackends(c.names, report)), shown(c.result)) << c.names.front();
}

TEST(AddBackendText, SentencesWarningsAndTheClosingLine) {
  const std::string closing = "A site still has to be allowed to use it.";
  // The closing line comes even when nothing is added. Each line feed is an item of its own after
  // its sentence, so two backends give four items and then the closing pair.
  EXPECT_EQ(addBackendText({}), (std::vector<std::string>{closing, "\n"}));
  EXPECT_EQ(
      addBackendText(
          {{cli("claude", LlmCli::ClaudeCli), true},
           {server("ollama", llm::Protocol::OllamaChat, "http://127.0.0.1:11434"), false}}),
      (std::vector<std::string>{
          "Add the backend claude (" + claudeWords + "). Asking it sends text to another machine.",
          "\n", "Add the backend ollama (the ollama server at http://127.0.0.1:11434).", "\n",
          closing, "\n"}));
}

TEST(ReportForTerminal, ControlCharactersShownEscaped) {
  const std::vector<DiscoveryEntry> report{absent("p\x1B[2J", {"line\none", "tab\tkept\x07"})};
  EXPECT_EQ(discoveryListing(report), "p\x1B[2J  not found: line\none; tab\tkept\x07\n");
  EXPECT_EQ(shownDiscoveryListing(report), "p\\u001b[2J  not found: line\none; tab\tkept\\u0007\n");
  // The bytes C2 9B are the single code point U+009B, a control character outside ASCII, so they
  // become one escape. The question ends in a space without a line feed, which leaves the cursor
  // on the line for the reply.
  EXPECT_EQ(shownAddQuestion({{cli("c\xC2\x9B", LlmCli::AgyCli), false}}),
            "Add the backend c\\u009b (the agy CLI, run headless in the folder it is granted).\n"
            "A site still has to be allowed to use it.\nAdd? ");
  EXPECT_EQ(shownSentence("x\x1B was not found."), "x\\u001b was not found.");
}

} // namespace
} // namespace gateway
