/*
 * Checks what can be known about a backend before it is used, how it is written as JSON and as
 * text, and how it becomes a model that can be asked. A BackendKind is either a command-line agent
 * or a server; backendFacts describes it, the JSON functions store and read it, and
 * backendProvider joins it with folders, a profile and a model name. No program or server is
 * really used: FakeCarriers records each request and gives a fixed reply. The agents' own modules
 * supply the expected profiles and errors.
 */
#include "Llm/Backend.hpp"

#include "Llm/Agy.hpp"
#include "Llm/Claude.hpp"
#include "Llm/Codex.hpp"
#include "Llm/Endpoint.hpp"
#include "PowerNotation.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using testing::powersOf;

TEST(BackendFacts, CommandLineAgentsNarrowTheirGrantAndLeaveTheMachine) {
  // The narrowing is a function pointer, so the expected profile comes from the agent's own
  // module. The test shows that the facts are wired to the right function, not what that function
  // grants.
  const struct {
    LlmCli cli;
    Profile (*narrowing)(const std::vector<Power> &);
    ConversationMemory memory;
    const char *description;
    std::optional<std::string> defaultModel;
  } cases[] = {
      {LlmCli::ClaudeCli, claudeNarrowing, ConversationMemory::KeepsSession,
       "the claude CLI, run with only the tools it is granted", std::nullopt},
      {LlmCli::AgyCli, agyProfile, ConversationMemory::ForgetsConversation,
       "the agy CLI, run headless in the folder it is granted", "default"},
      {LlmCli::CodexCli, codexProfile, ConversationMemory::KeepsSession,
       "the codex CLI, run headless in a sandbox, in the folder it is granted to write", "default"},
  };
  const auto grant = powersOf("Read in ~/notes; Web");
  for (const auto &c : cases) {
    const BackendFacts facts = backendFacts(CliBackend{c.cli});
    // Stops at the wrong alternative, because the profile checks below mean something only if the
    // grant is passed on to the narrowing.
    ASSERT_TRUE(std::holds_alternative<Narrowable>(facts.factsRuns)) << show(c.cli);
    EXPECT_EQ(runsProfile(facts.factsRuns, grant), c.narrowing(grant)) << show(c.cli);
    EXPECT_EQ(runsProfile(facts.factsRuns, {}), c.narrowing({})) << show(c.cli);
    EXPECT_EQ(facts.factsMemory, c.memory) << show(c.cli);
    // An agent counts as remote although its program runs on this machine.
    EXPECT_TRUE(facts.factsRemote) << show(c.cli);
    EXPECT_EQ(facts.factsDescription, c.description);
    EXPECT_EQ(facts.factsDefaultModel, c.defaultModel) << show(c.cli);
  }
}

// Leaves out the credential, the default model and the context size, in that order, so that a test
// can set just the one it is about.
ServerEndpoint endpoint(Protocol protocol, std::string url) {
  return ServerEndpoint{protocol, std::move(url), std::nullopt, std::nullopt, std::nullopt};
}

TEST(BackendFacts, AServerIsRemoteUnlessItsUrlNamesALoopbackHost) {
  const struct {
    const char *url;
    bool remote;
  } cases[] = {
      {"http://127.0.0.1:11434", false},
      {"http://LocalHost:8080/v1", false},
      {"https://[::1]:8443", false},
      {"http://localhost", false},
      {"http://127.0.0.2:11434", true},
      {"http://0.0.0.0:11434", true},
      {"http://localhost.localdomain:11434", true},
      {"https://api.example.com/v1", true},
      // Urls the address reader refuses.
      {"ftp://localhost/", true},
      {"HTTP://localhost:11434", true},
      {"http://user@localhost:11434", true},
      {"http://localhost:0", true},
      {"http://[::1:11434", true},
      {"", true},
  };
  for (const auto &c : cases) {
    const BackendFacts facts = backendFacts(ServerBackend{endpoint(Protocol::OllamaChat, c.url)});
    EXPECT_EQ(facts.factsRemote, c.remote) << c.url;
    // The description quotes the url as stored, also one the reader refuses.
    EXPECT_EQ(facts.factsDescription, std::string("the ollama server at ") + c.url);
  }
}

TEST(BackendFacts, AServerRunsWithTheServerProfileAndForgetsTheConversation) {
  ServerEndpoint plain = endpoint(Protocol::OpenAIChat, "http://127.0.0.1:11434/v1/");
  const BackendFacts facts = backendFacts(ServerBackend{plain});
  // Must stop the test on failure, since std::get on the next line throws when the variant holds
  // something else.
  ASSERT_TRUE(std::holds_alternative<Fixed>(facts.factsRuns));
  EXPECT_EQ(std::get<Fixed>(facts.factsRuns).fixedProfile, serverProfile);
  // The grant asks for Run and Read, but a server's profile is fixed and does not depend on it.
  EXPECT_EQ(runsProfile(facts.factsRuns, powersOf("Run; Read")), serverProfile);
  EXPECT_EQ(facts.factsMemory, ConversationMemory::ForgetsConversation);
  EXPECT_FALSE(facts.factsRemote);
  EXPECT_EQ(facts.factsDescription, "the openai server at http://127.0.0.1:11434/v1/");
  EXPECT_EQ(facts.factsDefaultModel, std::nullopt);

  // Only the default model of the endpoint's other members shows in the facts.
  ServerEndpoint named = plain;
  named.endpointDefaultModel = "qwen3:8b";
  named.endpointContext = 8192;
  named.endpointCredential = CredentialRef{FromEnv{"KEY"}};
  // The context size and the credential are set as well, to show that neither changes the
  // description or whether the server is remote.
  const BackendFacts namedFacts = backendFacts(ServerBackend{named});
  EXPECT_EQ(namedFacts.factsDefaultModel, "qwen3:8b");
  EXPECT_EQ(namedFacts.factsRemote, facts.factsRemote);
  EXPECT_EQ(namedFacts.factsDescription, facts.factsDescription);
}

TEST(BackendFacts, TheRunsAloneAreTheFactsRuns) {
  const auto grant = powersOf("Read in ~/notes; Web");
  // One kind for each agent and one server, so both the narrowed and the fixed runs are covered.
  // They are compared by the profile they give for the same grant.
  for (const BackendKind &kind :
       {BackendKind{CliBackend{LlmCli::ClaudeCli}}, BackendKind{CliBackend{LlmCli::AgyCli}},
        BackendKind{CliBackend{LlmCli::CodexCli}},
        BackendKind{ServerBackend{endpoint(Protocol::OllamaChat, "https://example.test/")}}})
    EXPECT_EQ(runsProfile(backendRuns(kind), grant),
              runsProfile(backendFacts(kind).factsRuns, grant))
        << show(kind);
}

TEST(BackendFacts, ConversationMemoryPrintsItsName) {
  EXPECT_EQ(show(ConversationMemory::KeepsSession), "KeepsSession");
  // showArg adds brackets only where a value has parts: this bare name has none, while CliBackend
  // AgyCli gets them in the test further down.
  EXPECT_EQ(showArg(ConversationMemory::ForgetsConversation), "ForgetsConversation");
}

TEST(LlmCli, EnumeratesInOrder) {
  // The range includes both ends, and with the ends swapped it is empty. Comparison, neighbours
  // and positions all follow this one order, with positions counted from 0: AgyCli is 1 and
  // CodexCli is 2. Moving an enumerator would change all of them.
  EXPECT_EQ(cliRange(LlmCli::ClaudeCli, LlmCli::CodexCli),
            (std::vector<LlmCli>{LlmCli::ClaudeCli, LlmCli::AgyCli, LlmCli::CodexCli}));
  EXPECT_TRUE(cliRange(LlmCli::AgyCli, LlmCli::ClaudeCli).empty());
  EXPECT_LT(LlmCli::AgyCli, LlmCli::CodexCli);
  EXPECT_EQ(std::max(LlmCli::ClaudeCli, LlmCli::AgyCli), LlmCli::AgyCli);
  EXPECT_EQ(cliSucc(LlmCli::ClaudeCli), LlmCli::AgyCli);
  EXPECT_EQ(cliPred(LlmCli::CodexCli), LlmCli::AgyCli);
  EXPECT_EQ(cliAt(2), LlmCli::CodexCli);
  EXPECT_EQ(cliPosition(LlmCli::AgyCli), 1u);
  // There is no wrapping round to the first value: asking for the one after the last ends the
  // process. The call runs in a child process, whose error output must contain "successor".
  EXPECT_DEATH(cliSucc(LlmCli::CodexCli), "successor");
}

ServerEndpoint localOllama() {
  return ServerEndpoint{Protocol::OllamaChat, "http://127.0.0.1:11434", std::nullopt, std::nullopt,
                        std::nullopt};
}

TEST(BackendKind, ComparesAndShows) {
  EXPECT_EQ(BackendKind{CliBackend{LlmCli::CodexCli}}, BackendKind{CliBackend{LlmCli::CodexCli}});
  EXPECT_NE(BackendKind{CliBackend{LlmCli::CodexCli}}, BackendKind{CliBackend{LlmCli::AgyCli}});
  // Each copy differs from the plain endpoint in one optional member, so a comparison that left
  // out that member would fail here.
  ServerEndpoint withContext = localOllama();
  withContext.endpointContext = 8192;
  ServerEndpoint withKey = localOllama();
  withKey.endpointCredential = CredentialRef{FromEnv{"K"}};
  EXPECT_NE(BackendKind{ServerBackend{localOllama()}}, BackendKind{ServerBackend{withContext}});
  EXPECT_NE(BackendKind{ServerBackend{localOllama()}}, BackendKind{ServerBackend{withKey}});

  EXPECT_EQ(show(BackendKind{CliBackend{LlmCli::AgyCli}}), "CliBackend AgyCli");
  EXPECT_EQ(showArg(BackendKind{CliBackend{LlmCli::AgyCli}}), "(CliBackend AgyCli)");
  // The endpoint's text is taken from its own function, so this checks only the constructor name
  // and the brackets around it.
  EXPECT_EQ(show(BackendKind{ServerBackend{localOllama()}}),
            "ServerBackend (" + showsPrecServerEndpoint(0, localOllama()) + ")");
  EXPECT_EQ(show(std::vector<LlmCli>{LlmCli::ClaudeCli, LlmCli::CodexCli}), "[ClaudeCli,CodexCli]");
}

TEST(Dirs, ComparesExactlyAndShowsQuoted) {
  // Folders are compared as text, without tidying: a trailing slash or another letter case makes a
  // different folder.
  EXPECT_NE((Dirs{"/srv/w", "/home/u"}), (Dirs{"/srv/w/", "/home/u"}));
  EXPECT_NE((Dirs{"/srv/W", "/home/u"}), (Dirs{"/srv/w", "/home/u"}));
  EXPECT_EQ(show(Dirs{"/srv/w", "/home/u"}), R"(Dirs {dirWork = "/srv/w", dirHome = "/home/u"})");
  EXPECT_EQ(showArg(Dirs{"a\\b", "c\nd"}), R"((Dirs {dirWork = "a\\b", dirHome = "c\nd"}))");
}

// Gives "ok" for a value, so an input that is wrongly accepted shows up as a plain mismatch
// instead of an error read from a result that has none.
std::string failureOf(const JsonResult<BackendKind> &r) { return r ? "ok" : r.error().text(); }

// The parsed value goes into the caller's keep, so it outlives this call, until the next one
// overwrites it. The text must be valid JSON, because the parse result is used without a check;
// only the shape of the value is under test.
JsonResult<BackendKind> kindOf(std::string_view text, Json &keep) {
  keep = *parseJson(text);
  return backendKindFromJson(JsonCursor(keep));
}

TEST(BackendJson, ReadsAndWritesBothShapes) {
  Json keep;
  for (const LlmCli cli : allClis) {
    const BackendKind kind = CliBackend{cli};
    EXPECT_EQ(writeJson(backendKindToJson(kind)),
              R"({"cli":")" + std::string(cliWord(cli)) + "\"}");
    EXPECT_EQ(kindOf(writeJson(backendKindToJson(kind)), keep), kind);
  }
  // Once "cli" holds a word, the other members are not looked at: a number as the URL does no harm
  // here.
  EXPECT_EQ(kindOf(R"({"cli":"agy","url":3})", keep), BackendKind{CliBackend{LlmCli::AgyCli}});
  // A null "cli" counts as missing, so the object is read as a server. The refusals below show the
  // other side of this: {"cli":null} alone fails because "protocol" is not found.
  EXPECT_EQ(kindOf(R"({"cli":null,"protocol":"ollama","url":"http://127.0.0.1:11434"})", keep),
            BackendKind{ServerBackend{localOllama()}});

  const BackendKind full = ServerBackend{
      ServerEndpoint{Protocol::OpenAIChat, "https://x/v1", CredentialRef{FromEnv{"K"}}, "m", 4096}};
  const auto pairs = backendKindPairs(full);
  // An endpoint with each optional member set writes five pairs. The bare one writes just two,
  // since a member without a value is left out and not written as null.
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs.front().first, "protocol");
  EXPECT_EQ(pairs.back().first, "context");
  EXPECT_EQ(backendKindPairs(BackendKind{ServerBackend{localOllama()}}).size(), 2u);
  EXPECT_EQ(kindOf(writeJson(backendKindToJson(full)), keep), full);

  // A list may mix agents and servers, and the order is kept.
  const std::vector<BackendKind> kinds{CliBackend{LlmCli::ClaudeCli}, full};
  keep = backendKindsToJson(kinds);
  EXPECT_EQ(backendKindsFromJson(JsonCursor(keep)), kinds);
  keep = clisToJson({});
  EXPECT_EQ(writeJson(keep), "[]");
  EXPECT_EQ(clisFromJson(JsonCursor(keep)), std::vector<LlmCli>{});
  EXPECT_EQ(cliFromWord("codex"), LlmCli::CodexCli);
  // The word must match exactly, also in its letter case, and an empty word is no CLI.
  EXPECT_EQ(cliFromWord("CODEX"), std::nullopt);
  EXPECT_EQ(cliFromWord(""), std::nullopt);
}

TEST(BackendJson, RefusalsNameTheirPlace) {
  // The failure names the place in the JSON, the thing expected and the value found. A "cli" that
  // is neither a string nor null is refused at $.cli; it does not fall back to being read as a
  // server. The refused word is quoted with escapes, so the accented letter U+00E9 shows as its
  // decimal code, 233.
  const struct {
    const char *json, *failure;
  } cases[] = {
      {R"({"cli":"Claude"})",
       R"(Error in $.cli: a CLI there is code for is claude, agy or codex, not "Claude")"},
      {R"({"cli":" claude"})",
       R"(Error in $.cli: a CLI there is code for is claude, agy or codex, not " claude")"},
      {R"({"cli":"é"})",
       R"(Error in $.cli: a CLI there is code for is claude, agy or codex, not "\233")"},
      {R"({"cli":1})", "Error in $.cli: parsing a CLI there is code for failed, expected String, "
                       "but encountered Number"},
      {R"({"cli":true})", "Error in $.cli: parsing a CLI there is code for failed, expected "
                          "String, but encountered Boolean"},
      {R"({"cli":["claude"]})", "Error in $.cli: parsing a CLI there is code for failed, expected "
                                "String, but encountered Array"},
      {R"({"cli":{}})", "Error in $.cli: parsing a CLI there is code for failed, expected String, "
                        "but encountered Object"},
      {R"("claude")",
       "Error in $: parsing a backend failed, expected Object, but encountered String"},
      {R"(null)", "Error in $: parsing a backend failed, expected Object, but encountered Null"},
      {R"({})", R"(Error in $: key "protocol" not found)"},
      {R"({"cli":null})", R"(Error in $: key "protocol" not found)"},
  };
  Json keep;
  for (const auto &c : cases)
    EXPECT_EQ(failureOf(kindOf(c.json, keep)), c.failure) << c.json;

  // Reading stops at the first bad element: "other" at index 1 is reported, and the number behind
  // it is not mentioned.
  keep = *parseJson(R"(["claude","other",3])");
  EXPECT_EQ(clisFromJson(JsonCursor(keep)).error().text(),
            R"(Error in $[1]: a CLI there is code for is claude, agy or codex, not "other")");
  keep = *parseJson(R"({})");
  EXPECT_EQ(backendKindsFromJson(JsonCursor(keep)).error().text(),
            "Error in $: parsing [] failed, expected Array, but encountered Object");
}

// Carriers that record folder queries and HTTP requests.
struct FakeCarriers {
  // The folders that count as existing. Tests may add to it between two asks.
  std::vector<std::string> existing;
  std::vector<std::vector<std::string>> queried;
  std::vector<HttpRequest> sent;
  // Counts attempts to run a program, although each of them fails.
  int programs = 0;

  // The functions hold a pointer to this object, so it must outlive the carriers and each model
  // built from them. Every call makes a new set, but all sets record into the same members.
  LlmCarriers carriers() {
    LlmCarriers c;
    c.carryInstalled = [this](const std::vector<std::string> &folders) {
      // Records the query even when nothing is found, so a test can tell a failed lookup from none
      // at all. The folders found come back in the order asked.
      queried.push_back(folders);
      std::vector<std::string> found;
      for (const auto &f : folders)
        if (std::find(existing.begin(), existing.end(), f) != existing.end())
          found.push_back(f);
      return found;
    };
    c.carryHttp = [this](const HttpRequest &request) -> HttpOutcome {
      sent.push_back(request);
      // A chat reply of the ollama server, whose message content is the text {}. That text is what
      // the server test expects as the answer.
      return HttpResponse{200, R"({"message":{"content":"{}"}})"};
    };
    c.carryProgram = [this](const Invocation &) -> std::expected<ProgramOutput, LlmError> {
      ++programs;
      return std::unexpected(LlmError{Transport{}, "no programs here"});
    };
    c.carryCredential = [](const CredentialRef &) -> std::expected<Secret, LlmError> {
      return std::unexpected(LlmError{NoCredential{}, "none"});
    };
    return c;
  }
};

const Schema anySchema{"s", std::nullopt, Json(JsonObject{})};

TEST(RunInFolder, OnlyAFolderOtherThanTheWorkingOneIsLookedUp) {
  FakeCarriers fake;
  fake.existing = {"/srv/notes"};
  int runs = 0;
  // Answers with the folder it was given, so the outcome itself shows where the run took place.
  const FolderRun run = [&](const std::string &folder, const Schema &,
                            const std::vector<Message> &) -> AskOutcome {
    ++runs;
    return Decoded{folder, std::nullopt, std::nullopt};
  };
  const LlmCarriers carriers = fake.carriers();
  // The working folder is not looked up, even when it does not exist.
  EXPECT_EQ(runInFolder(carriers, "/work", "agy", "/work", run, anySchema, {}),
            AskOutcome(Decoded{"/work", std::nullopt, std::nullopt}));
  EXPECT_TRUE(fake.queried.empty());
  EXPECT_EQ(runInFolder(carriers, "/work", "codex", "/srv/notes", run, anySchema, {}),
            AskOutcome(Decoded{"/srv/notes", std::nullopt, std::nullopt}));
  // The trailing slash makes this a different text from /work, so the folder is looked up, and it
  // is not among the existing ones.
  EXPECT_EQ(runInFolder(carriers, "/work", "agy", "/work/", run, anySchema, {}),
            AskOutcome(std::unexpected(
                LlmError{Transport{}, "the folder agy is to run in, /work/, does not exist"})));
  EXPECT_EQ(runInFolder(carriers, "/work", "codex", "/srv/gone", run, anySchema, {}),
            AskOutcome(std::unexpected(LlmError{
                Transport{}, "the folder codex is to run in, /srv/gone, does not exist"})));
  // One query for each ask outside the working folder, in the order of the asks. The ask in /work
  // left no entry.
  EXPECT_EQ(fake.queried,
            (std::vector<std::vector<std::string>>{{"/srv/notes"}, {"/work/"}, {"/srv/gone"}}));
  // Four asks came before this, but the two with a missing folder failed without calling run.
  EXPECT_EQ(runs, 2);
  // A folder made after a failed ask lets the next one run.
  fake.existing.push_back("/srv/gone");
  EXPECT_TRUE(runInFolder(carriers, "/work", "codex", "/srv/gone", run, anySchema, {}));
}

TEST(BackendProvider, AServerIsItsEndpointsModelWhateverTheFolders) {
  FakeCarriers fake;
  // Neither folder exists and the profile is made up, so an answer shows that a server depends on
  // none of them.
  const Model model = backendProvider(fake.carriers(), Dirs{"/nowhere", "/nohome"},
                                      ServerBackend{localOllama()}, Profile{"p", 3, {}}, "qwen3");
  // Building the model sends nothing; the request is made by modelAsk.
  EXPECT_TRUE(fake.sent.empty());
  EXPECT_EQ(model.modelAsk(anySchema, {User{"q"}}),
            AskOutcome(Decoded{"{}", std::nullopt, std::nullopt}));
  ASSERT_EQ(fake.sent.size(), 1u);
  // The model name given to backendProvider has to arrive in the request body, since the endpoint
  // has no default model here.
  EXPECT_EQ(*parseJson(*fake.sent[0].reqBody)->find("model"), Json("qwen3"));
  EXPECT_TRUE(fake.queried.empty());

  // Compares with a direct call to the endpoint's listing through the same fake carriers. What the
  // listing holds is not checked here.
  EXPECT_EQ(backendModels(fake.carriers(), "/nowhere", ServerBackend{localOllama()}),
            listEndpointModels(fake.carriers(), localOllama()));
}

TEST(BackendProvider, AgentsRunThroughTheirOwnProviders) {
  FakeCarriers fake;
  // claude's menu is fixed: no carrier is called.
  EXPECT_EQ(backendModels(fake.carriers(), "/w", CliBackend{LlmCli::ClaudeCli}),
            ModelsOutcome(claudeModels()));
  EXPECT_EQ(fake.programs, 0);
  // agy and codex list through their programs, and ask through them in their own folder.
  for (const LlmCli cli : {LlmCli::AgyCli, LlmCli::CodexCli}) {
    // The fake program fails each time, so a missing list here and a failed ask below are
    // expected; the count after the loop shows that both attempts were made.
    EXPECT_FALSE(backendModels(fake.carriers(), "/w", CliBackend{cli}));
    // The server profile leaves both agents in the working folder. Any other folder would be
    // looked up and not found, and the ask would fail before the program is counted.
    const Model model = backendProvider(fake.carriers(), Dirs{"/w", "/h"}, CliBackend{cli},
                                        serverProfile, "default");
    EXPECT_FALSE(model.modelAsk(anySchema, {User{"q"}}));
  }
  // Two agents, each with one listing and one ask.
  EXPECT_EQ(fake.programs, 4);
  EXPECT_TRUE(fake.sent.empty());
}

TEST(BackendProvider, CodexInAFolderThatIsGoneStartsNothing) {
  FakeCarriers fake;
  // Codex runs in the folder it may write to, here /srv/gone. The fake knows of no existing
  // folder, so the lookup fails.
  const Profile profile = codexProfile(powersOf("Write in /srv/gone"));
  const Model model = backendProvider(fake.carriers(), Dirs{"/w", "/h"},
                                      CliBackend{LlmCli::CodexCli}, profile, "default");
  EXPECT_EQ(model.modelAsk(anySchema, {User{"q"}}),
            AskOutcome(std::unexpected(missingFolderError("codex", "/srv/gone"))));
  // The expected error alone would not show when the failure came; the count proves that the
  // folder was checked before a program was started.
  EXPECT_EQ(fake.programs, 0);
}

TEST(BackendProvider, DefaultLeavesTheAgentsModelToTheAgent) {
  // nullopt means that no model is passed on, so the agent's own settings decide. Only this exact
  // word does it: other letter case, a space or an empty text is handed on as a model name.
  EXPECT_EQ(agentModelName("default"), std::nullopt);
  EXPECT_EQ(agentModelName("Default"), "Default");
  EXPECT_EQ(agentModelName(" default"), " default");
  EXPECT_EQ(agentModelName(""), "");
}

} // namespace
} // namespace llm
