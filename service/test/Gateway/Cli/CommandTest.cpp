#include "Gateway/Cli/Command.hpp"

#include "../../../../carriers/test/Fixtures/TempFolder.hpp"
#include "../MachineFixture.hpp"
#include "Gateway/ControlApp.hpp"
#include "Gateway/Event/Line.hpp"
#include "Gateway/Layout.hpp"
#include "Gateway/Narrate.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Permissions.hpp"
#include "Gateway/Report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <sys/stat.h>

namespace gateway::cli {
namespace {

using namespace testing_machine;

// What one request to the control application held, as the application saw it.
struct Call {
  std::string method;
  std::string path; // the segments joined by "/"
  std::vector<control::QueryItem> query;
  std::string body;
  bool operator==(const Call &) const = default;
};

void PrintTo(const Call &call, std::ostream *os) {
  *os << call.method << " " << call.path << " [";
  for (const auto &[name, value] : call.query)
    *os << name << "=" << value.value_or("<none>") << ";";
  *os << "] " << call.body;
}

http::Response reply(int status, std::string body) {
  return http::Response{status, std::nullopt, {}, std::move(body)};
}

// A control application that records every request and answers from a list.
class FakeGateway {
public:
  void answer(int status, std::string body) { replies_.push_back(reply(status, std::move(body))); }
  Target target() {
    return Local{[this](http::Request &request) {
      std::string path;
      for (const auto &segment : request.segments)
        path += (path.empty() ? "" : "/") + segment;
      calls.push_back(Call{request.method, path, request.query, request.body});
      if (replies_.empty())
        return reply(500, "");
      auto next = std::move(replies_.front());
      replies_.pop_front();
      return next;
    }};
  }
  std::vector<Call> calls;

private:
  std::deque<http::Response> replies_;
};

const std::string noEvents = R"({"events":[]})";

// Counts the questions put and answers each with `yes`.
struct Person {
  bool yes = false;
  std::vector<std::string> questions;
  Confirm confirm() {
    return Ask{[this](const std::string &question) {
      questions.push_back(question);
      return yes;
    }};
  }
};

std::vector<control::QueryItem> items(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<control::QueryItem> out;
  for (auto &[name, value] : pairs)
    out.emplace_back(name, value);
  return out;
}

const BackendSpec claudeSpec{BackendLabel{"claude"}, llm::CliBackend{llm::LlmCli::ClaudeCli}};
const BackendSpec remoteSpec{
    BackendLabel{"far"},
    llm::ServerBackend{llm::ServerEndpoint{llm::Protocol::OpenAIChat, "https://far.example",
                                           std::nullopt, std::nullopt, std::nullopt}}};

const llm::Power readNotes = *llm::powerFromText(R"({"tool":"Read","in":["~/notes"]})");

TEST(RunCommand, EachCommandSendsItsRequest) {
  struct Case {
    std::string name;
    Cmd cmd;
    Call call;
  };
  const std::vector<Case> cases{
      {"status", CmdStatus{}, {"GET", "control/status", {}, ""}},
      {"permissions", CmdPermissions{}, {"GET", "control/permissions", {}, ""}},
      // The sentences show no conversation's texts: they are not asked for.
      {"log plain",
       CmdLog{std::nullopt, std::nullopt, LogForm::InWords},
       {"GET", "control/log", items({{"text", "no"}}), ""}},
      {"log json",
       CmdLog{std::nullopt, std::nullopt, LogForm::Lines},
       {"GET", "control/log", {}, ""}},
      {"log every option",
       CmdLog{5, std::string("HTTPS://A.test "), LogForm::LinesWithoutText},
       {"GET", "control/log",
        items({{"limit", "5"}, {"origin", "HTTPS://A.test "}, {"text", "no"}}), ""}},
      {"log negative limit",
       CmdLog{-3, std::nullopt, LogForm::InWords},
       {"GET", "control/log", items({{"limit", "-3"}, {"text", "no"}}), ""}},
      {"dump", CmdDump{}, {"GET", "control/config", {}, ""}},
      {"reload", CmdReload{}, {"POST", "control/reload", {}, ""}},
      {"compact", CmdCompact{}, {"POST", "control/compact", {}, ""}},
      {"answer yes",
       CmdAnswer{"r1", true},
       {"POST", "control/answer", {}, R"({"answer":"yes","ref":"r1"})"}},
      {"answer no",
       CmdAnswer{"r 2", false},
       {"POST", "control/answer", {}, R"({"answer":"no","ref":"r 2"})"}},
      {"explain",
       CmdExplain{"a b&c=d"},
       {"GET", "control/explain", items({{"ref", "a b&c=d"}}), ""}},
      {"screen-test text",
       CmdScreenTest{std::nullopt, std::nullopt, std::string("hi")},
       {"POST", "control/screen-test", {}, R"({"text":"hi"})"}},
      {"screen-test nothing", CmdScreenTest{}, {"POST", "control/screen-test", {}, "{}"}},
      {"screen-test all",
       CmdScreenTest{std::string("s"), std::string("r"), std::string("t")},
       {"POST", "control/screen-test", {}, R"({"ref":"r","scope":"s","text":"t"})"}},
      {"discover", CmdDiscover{}, {"GET", "control/discover", {}, ""}},
      {"scope set bare",
       CmdSetScope{"s", {}, std::nullopt},
       {"POST", "control/scope", {}, R"({"name":"s","scope":{}})"}},
      {"scope set full",
       CmdSetScope{"s", {readNotes}, std::string("open")},
       {"POST",
        "control/scope",
        {},
        R"({"name":"s","scope":{"policy":"open","rights":[{"in":["~/notes"],"tool":"Read"}]}})"}},
      {"scope remove",
       CmdRemoveScope{"s"},
       {"POST", "control/scope", {}, R"({"name":"s","scope":null})"}},
      {"revoke",
       CmdRevoke{" HTTPS://A.Test ", Lasting::Persisted},
       {"POST", "control/revoke", {}, R"({"lasting":"persisted","origin":"https://a.test"})"}},
      {"block",
       CmdBlock{"http://b.test:8080", Lasting::Persisted},
       {"POST", "control/block", {}, R"({"lasting":"persisted","origin":"http://b.test:8080"})"}},
  };
  for (const Case &c : cases) {
    FakeGateway gateway;
    gateway.answer(200, noEvents);
    (void)runCommand(gateway.target(), c.cmd);
    EXPECT_EQ(gateway.calls, std::vector<Call>{c.call}) << c.name;
  }
}

TEST(RunCommand, AChangeForThisRunIsRefusedWithNoGatewayBeforeAnything) {
  Person person;
  const std::vector<Cmd> changes{
      CmdAllow{"https://a.test", "ollama", {}, std::nullopt, Lasting::ThisRun, person.confirm()},
      CmdRevoke{"not an origin", Lasting::ThisRun},
      CmdBlock{"https://a.test", Lasting::ThisRun},
  };
  for (const Cmd &cmd : changes) {
    FakeGateway gateway;
    EXPECT_EQ(runCommand(gateway.target(), cmd),
              std::unexpected(std::string(client::thisRunRefusal)));
    EXPECT_TRUE(gateway.calls.empty());
  }
  EXPECT_TRUE(person.questions.empty());

  // A running gateway gets the change: here its socket is gone, so the plan call fails.
  const Running gone{"/nonexistent/gateway.sock"};
  EXPECT_EQ(runCommand(gone, changes[0]),
            std::unexpected(std::string("No gateway is running at /nonexistent/gateway.sock.")));
}

std::string planBody(bool needs, std::vector<std::string> lines) {
  return llm::writeJson(control::grantPlanViewToJson(control::GrantPlanView{
      "reading", llm::ProfileRef{"claude-cli", 2, {readNotes}}, needs, std::move(lines)}));
}

TEST(RunCommand, AllowAsksOnlyWhenThePlanNeedsAcceptance) {
  const std::string accepts =
      R"("accepts":{"power":[{"in":["~/notes"],"tool":"Read"}],"profile":"claude-cli","version":2},)";
  struct Case {
    std::string name;
    bool needs;
    bool yes;    // --yes
    bool answer; // what the person says
    bool asked;
    std::optional<std::string> allowBody; // none: no allow call
    CommandResult result;
  };
  const std::string allowWithout =
      R"({"backend":"claude","lasting":"persisted","origin":"https://a.test","scope":"reading"})";
  const std::string allowWith =
      std::string(R"({)") + accepts +
      R"("backend":"claude","lasting":"persisted","origin":"https://a.test","scope":"reading"})";
  const std::vector<Case> cases{
      {"no acceptance needed", false, false, false, false, allowWithout, "Nothing to change.\n"},
      {"--yes", true, true, false, false, allowWith, "Nothing to change.\n"},
      {"asked, yes", true, false, true, true, allowWith, "Nothing to change.\n"},
      {"asked, no", true, false, false, true, std::nullopt, "Nothing granted.\n"},
  };
  for (const Case &c : cases) {
    FakeGateway gateway;
    gateway.answer(200, planBody(c.needs, {"It can read files in ~/notes.", "And more."}));
    gateway.answer(200, noEvents);
    Person person{c.answer, {}};
    const CmdAllow allow{" HTTPS://A.test",      "claude",
                         {readNotes, readNotes}, std::string("reading"),
                         Lasting::Persisted,     c.yes ? Confirm{Confirmed{}} : person.confirm()};
    EXPECT_EQ(runCommand(gateway.target(), allow), c.result) << c.name;
    ASSERT_GE(gateway.calls.size(), 1u) << c.name;
    const std::string with = R"({"in":["~/notes"],"tool":"Read"})";
    EXPECT_EQ(
        gateway.calls[0],
        (Call{"GET", "control/plan",
              items({{"backend", "claude"}, {"with", with}, {"with", with}, {"scope", "reading"}}),
              ""}))
        << c.name;
    EXPECT_EQ(person.questions,
              c.asked ? std::vector<std::string>{"It can read files in ~/notes.\nAnd more.\n"
                                                 "Accept this for  HTTPS://A.test? "}
                      : std::vector<std::string>{})
        << c.name;
    if (c.allowBody) {
      ASSERT_EQ(gateway.calls.size(), 2u) << c.name;
      EXPECT_EQ(gateway.calls[1], (Call{"POST", "control/allow", {}, *c.allowBody})) << c.name;
    } else {
      EXPECT_EQ(gateway.calls.size(), 1u) << c.name;
    }
  }
}

TEST(RunCommand, AllowFailsOnItsSiteOnlyAfterThePlanAndTheQuestion) {
  FakeGateway gateway;
  gateway.answer(200, planBody(true, {}));
  Person person{true, {}};
  const CmdAllow allow{"not an origin", "claude",           {},
                       std::nullopt,    Lasting::Persisted, person.confirm()};
  const auto result = runCommand(gateway.target(), allow);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), parseOrigin("not an origin").error());
  EXPECT_EQ(gateway.calls.size(), 1u);
  EXPECT_EQ(person.questions, std::vector<std::string>{"Accept this for not an origin? "});

  // A plan that does not read, or an error answer, ends it before any question.
  for (auto [status, body, failure] : std::vector<std::tuple<int, std::string, std::string>>{
           {200, R"({"scope":"x"})", "The gateway's answer is not one this program reads."},
           {400, R"({"error":"No backend is called x."})", "No backend is called x."},
           {201, planBody(true, {}), "The gateway answered 201."}}) {
    FakeGateway refusing;
    refusing.answer(status, body);
    EXPECT_EQ(runCommand(refusing.target(), allow), std::unexpected(failure)) << body;
  }
  EXPECT_EQ(person.questions.size(), 1u);
}

TEST(RunCommand, RevokeAndBlockRefuseASiteThatIsNoOriginBeforeSending) {
  for (const Cmd &cmd : std::vector<Cmd>{CmdRevoke{"a b", Lasting::Persisted},
                                         CmdBlock{"ftp://x.test", Lasting::Persisted}}) {
    FakeGateway gateway;
    EXPECT_FALSE(runCommand(gateway.target(), cmd).has_value());
    EXPECT_TRUE(gateway.calls.empty());
  }
}

// The events answer of a change.
std::string eventsBody(const std::vector<Event> &events) {
  return llm::writeJson(control::eventsAnswerToJson(events));
}
const UtcTime at = utcTime(2026, 1, 31, 23, 59, 59);

TEST(RunCommand, AChangeIsToldByItsEventsAndFailsOnARefusal) {
  const Event refused = ScopeRefused{at, "the scope is used by a grant"};
  const Event loaded = BackendsAdded{at, {claudeSpec}};
  const Event unsaved = ConfigWriteFailed{at, "/c.json", "it is a symbolic link"};
  struct Case {
    int status;
    std::string body;
    CommandResult result;
  };
  const std::vector<Case> cases{
      {200, noEvents, "Nothing to change.\n"},
      {200, eventsBody({loaded}), eventSentence(loaded) + "\n"},
      {422, eventsBody({loaded, refused}),
       std::unexpected(eventSentence(loaded) + "\n" + eventSentence(refused) + "\n")},
      // A save that failed fails the command, whatever the status.
      {200, eventsBody({unsaved}), std::unexpected(eventSentence(unsaved) + "\n")},
      {200, R"({"nothing":1})", std::unexpected(std::string("The gateway answered 200."))},
      {422, R"({"error":"x"})", std::unexpected(std::string("x"))},
      {400, R"({"error":"The request body is not one this route reads.","code":3})",
       std::unexpected(std::string("The request body is not one this route reads."))},
      {500, "", std::unexpected(std::string("The gateway answered 500."))},
  };
  for (const Case &c : cases) {
    FakeGateway gateway;
    gateway.answer(c.status, c.body);
    EXPECT_EQ(runCommand(gateway.target(), CmdRemoveScope{"s"}), c.result) << c.body;
  }
}

TEST(RunCommand, TextsFromAPageReachTheTerminalEscaped) {
  // A page chose this backend name; its escape sequence must not reach the terminal raw.
  const Event refused = AccessRefused{at, *parseOrigin("https://a.test"), "x\x1b[2Jy"};
  FakeGateway gateway;
  gateway.answer(200, eventsBody({refused}));
  const auto told =
      runCommand(gateway.target(), CmdLog{std::nullopt, std::nullopt, LogForm::InWords});
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->find('\x1b'), std::string::npos) << *told;
  EXPECT_NE(told->find("x\\u001b[2Jy"), std::string::npos) << *told;

  FakeGateway erring;
  erring.answer(404, "{\"error\":\"bad \x1b]0;title\x07 ref\"}");
  const auto failed = runCommand(erring.target(), CmdExplain{"r"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().find('\x1b'), std::string::npos);
}

TEST(RunCommand, LogPrintsHistoryLinesForBothJsonForms) {
  const Event first = BackendsAdded{at, {claudeSpec}};
  const Event second = ScopeRefused{at, "why"};
  for (LogForm form : {LogForm::Lines, LogForm::LinesWithoutText}) {
    FakeGateway gateway;
    gateway.answer(200, eventsBody({first, second}));
    EXPECT_EQ(runCommand(gateway.target(), CmdLog{std::nullopt, std::nullopt, form}),
              encodeEvent(first) + "\n" + encodeEvent(second) + "\n");
  }
  FakeGateway empty;
  empty.answer(200, noEvents);
  EXPECT_EQ(runCommand(empty.target(), CmdLog{0, std::nullopt, LogForm::InWords}), "");

  FakeGateway unknown;
  unknown.answer(200, R"({"events":[)" + encodeEvent(first) +
                          R"(,{"v":1,"event":"no-such-kind","at":"2026-01-31T23:59:59Z"}]})");
  EXPECT_EQ(runCommand(unknown.target(), CmdLog{std::nullopt, std::nullopt, LogForm::Lines}),
            std::unexpected(std::string("The gateway's answer is not one this program reads.")));
}

TEST(RunCommand, CheckSendsTheFileWholeOrSaysThereIsNone) {
  // A folder of its own: copies of this test may run at once.
  const llm::test::TempFolder temp("mv-check-test");
  const std::filesystem::path &folder = temp.path();
  const std::string file = (folder / "c.json").string();
  writeFile(file, "{\r\n\"sites\": []}");
  FakeGateway gateway;
  gateway.answer(200, R"({"changes":["a","b"]})");
  EXPECT_EQ(runCommand(gateway.target(), CmdCheck{file}), "a\nb\n");
  EXPECT_EQ(gateway.calls,
            (std::vector<Call>{{"POST", "control/check", {}, "{\r\n\"sites\": []}"}}));

  for (const std::string &missing : {folder.string(), (folder / "none.json").string()}) {
    FakeGateway untouched;
    EXPECT_EQ(runCommand(untouched.target(), CmdCheck{missing}),
              std::unexpected("There is no file " + missing + "."));
    EXPECT_TRUE(untouched.calls.empty());
  }
}

TEST(RunCommand, DumpGivesTheBodyAsItCameUnlessItIsNoUtf8) {
  FakeGateway gateway;
  gateway.answer(200, "{\n  \"sites\": []\n}");
  EXPECT_EQ(runCommand(gateway.target(), CmdDump{}), "{\n  \"sites\": []\n}");
  FakeGateway broken;
  broken.answer(200, "\xff\xfe");
  EXPECT_EQ(runCommand(broken.target(), CmdDump{}),
            std::unexpected(std::string(client::notUtf8Text)));
  FakeGateway none;
  none.answer(404, R"({"error":"No configuration is loaded."})");
  EXPECT_EQ(runCommand(none.target(), CmdDump{}),
            std::unexpected(std::string("No configuration is loaded.")));
}

// ---- discover --add ---------------------------------------------------------------------

std::string discoveryBody(const std::vector<DiscoveryEntry> &entries) {
  return llm::writeJson(discoveryAnswerToJson(DiscoveryEntries{entries}));
}

TEST(RunCommand, AddingDiscoveredBackends) {
  const std::vector<DiscoveryEntry> found{
      {"claude", Addable{claudeSpec, false}},
      {"far", Addable{remoteSpec, true}},
      {"ollama", Absent{{"nothing answered"}}},
  };
  const std::string addClaude = R"({"backends":[{"cli":"claude","label":"claude"}]})";

  {
    // Without names only the local one is chosen; the person is asked first.
    FakeGateway gateway;
    gateway.answer(200, discoveryBody(found));
    gateway.answer(200, noEvents);
    Person person{true, {}};
    EXPECT_EQ(runCommand(gateway.target(), CmdAddBackends{{}, person.confirm()}),
              "Nothing to change.\n");
    EXPECT_EQ(person.questions,
              std::vector<std::string>{shownAddQuestion({ChosenBackend{claudeSpec, false}})});
    ASSERT_EQ(gateway.calls.size(), 2u);
    EXPECT_EQ(gateway.calls[0], (Call{"GET", "control/discover", {}, ""}));
    EXPECT_EQ(gateway.calls[1], (Call{"POST", "control/backends", {}, addClaude}));
  }
  {
    FakeGateway gateway;
    gateway.answer(200, discoveryBody(found));
    Person person{false, {}};
    EXPECT_EQ(runCommand(gateway.target(), CmdAddBackends{{}, person.confirm()}),
              "Nothing added.\n");
    EXPECT_EQ(gateway.calls.size(), 1u);
  }
  {
    // Nothing local to add: the listing of every entry, no question.
    const std::vector<DiscoveryEntry> nothing{found[1], found[2]};
    FakeGateway gateway;
    gateway.answer(200, discoveryBody(nothing));
    Person person{true, {}};
    EXPECT_EQ(runCommand(gateway.target(), CmdAddBackends{{}, person.confirm()}),
              "Nothing to add.\n" + discoveryListing(nothing));
    EXPECT_TRUE(person.questions.empty());
    EXPECT_EQ(gateway.calls.size(), 1u);
  }
  {
    FakeGateway gateway;
    gateway.answer(200, discoveryBody(found));
    EXPECT_EQ(runCommand(gateway.target(), CmdAddBackends{{"nobody"}, Confirmed{}}),
              std::unexpected(chooseBackends({"nobody"}, found).error()));
    EXPECT_EQ(gateway.calls.size(), 1u);
  }
}

TEST(RunCommand, AnUnwritableConfigurationGivesTheBackendsToAddByHand) {
  const std::vector<DiscoveryEntry> found{{"claude", Addable{claudeSpec, false}}};
  const Event unwritable = BackendsRefused{at, "could not add backends: the configuration cannot "
                                               "be written (read-only), so this cannot be saved"};
  const Event locked = BackendsRefused{at, "could not add backends: it is locked"};
  for (const auto &[refusal, byHand] :
       std::vector<std::pair<Event, bool>>{{unwritable, true}, {locked, false}}) {
    FakeGateway gateway;
    gateway.answer(200, discoveryBody(found));
    gateway.answer(422, eventsBody({refusal}));
    const std::string told = eventSentence(refusal) + "\n";
    EXPECT_EQ(runCommand(gateway.target(), CmdAddBackends{{"claude", "claude"}, Confirmed{}}),
              std::unexpected(byHand ? told + "Add this to the backends of the configuration by "
                                              "hand:\n[\n  {\n    \"label\": \"claude\",\n    "
                                              "\"cli\": \"claude\"\n  },\n  {\n    \"label\": "
                                              "\"claude\",\n    \"cli\": \"claude\"\n  }\n]\n"
                                     : told));
  }
}

// ---- Targets on real files and a real socket ------------------------------------------------

class TargetTest : public MachineFolder {
protected:
  Paths paths() const {
    return Paths{root + "/state", root + "/config.json", root + "/cache", root + "/home"};
  }
  std::expected<CommandResult, std::string> run(const Cmd &cmd) {
    return withTarget(paths(), [&](const Target &target) { return runCommand(target, cmd); });
  }
};

TEST_F(TargetTest, WithNoGatewayTheCommandRunsOnTheFiles) {
  writeFile(configPath, encodeConfigPretty(sampleConfig()));
  // Status tells that no gateway runs, as a failure.
  const CommandResult none =
      std::unexpected(std::string("No gateway is running; its configuration holds 2 sites."));
  EXPECT_EQ(run(CmdStatus{}).value(), none);

  // The change is recorded in the history and saved in the file by the in-process runner.
  const auto blocked = run(CmdBlock{"https://a.test", Lasting::Persisted});
  ASSERT_TRUE(blocked.has_value());
  ASSERT_TRUE(blocked->has_value()) << blocked->error();
  EXPECT_NE(readFile(configPath).find("\"blocked\": true"), std::string::npos);
  EXPECT_EQ(run(CmdStatus{}).value(), none);
}

TEST_F(TargetTest, TheTargetsOwnProblems) {
  writeFile(configPath, "not json");
  const auto rejected = run(CmdStatus{});
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().rfind("Cannot use the configuration " + configPath + ": ", 0), 0u)
      << rejected.error();

  // A gateway holding the history that does not answer.
  std::filesystem::remove(configPath);
  historyPath = root + "/state/events.jsonl";
  start();
  const auto held = run(CmdStatus{});
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), historyPath + " is in use; is another gateway running?");
}

TEST_F(TargetTest, TheLocalRunnerIsStoppedWhenTheWorkThrows) {
  EXPECT_THROW((void)withTarget(paths(),
                                [](const Target &) -> CommandResult {
                                  throw std::runtime_error("the application never responded");
                                }),
               std::runtime_error);
  // The history's lock is free again.
  start();
}

TEST_F(TargetTest, ARunningGatewayIsAskedOverItsSocket) {
  const std::string socket = controlSocketPath(root + "/state").string();
  std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
  ::chmod((root + "/state").c_str(), 0700);
  ::chmod(std::filesystem::path(socket).parent_path().c_str(), 0700);
  std::vector<Call> seen;
  ControlApplication app = [&](http::Request &request) {
    seen.push_back(Call{request.method, "", request.query, request.body});
    return reply(200, R"({"configured":true,"protocol":1,"sites":1})");
  };
  auto served = serveControl<std::expected<CommandResult, std::string>>(
      socket, app, controlPeerPolicy(runsOwnLook()),
      [&](std::stop_token) { return run(CmdStatus{}); });
  ASSERT_TRUE(served.has_value()) << served.error().text;
  EXPECT_EQ(*served, CommandResult("Running, with a configuration of 1 site.\n"));
  // The probe and the command itself; no runner was started on the files.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(root + "/state/events.jsonl"));
}

// A configuration named by --config is the running gateway's, or the command is refused before
// it asks anything more. The gateway tells its file on a route of its own; an older one told it
// in its status answer, and one that tells neither is taken as it stands.
TEST_F(TargetTest, AConfigurationNamedIsTheRunningGatewaysOrNothingIsDone) {
  const std::string socket = controlSocketPath(root + "/state").string();
  std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
  ::chmod((root + "/state").c_str(), 0700);
  ::chmod(std::filesystem::path(socket).parent_path().c_str(), 0700);
  const std::string running = R"("config":")" + root + R"(/config.json")";
  enum class Tells { OnItsRoute, InItsStatus, Nothing };
  struct Case {
    std::string config;
    bool named;
    Tells tells;
    bool refused;
  };
  const std::vector<Case> cases{{root + "/config.json", true, Tells::OnItsRoute, false},
                                {root + "/./state/../config.json", true, Tells::OnItsRoute, false},
                                {root + "/other.json", false, Tells::OnItsRoute, false},
                                {root + "/other.json", true, Tells::OnItsRoute, true},
                                {root + "/other.json", true, Tells::InItsStatus, true},
                                {root + "/config.json", true, Tells::InItsStatus, false},
                                {root + "/other.json", true, Tells::Nothing, false}};
  for (const Case &c : cases) {
    Paths named = paths();
    named.config = c.config;
    named.configNamed = c.named;
    std::vector<std::string> asked;
    ControlApplication app = [&](http::Request &request) {
      asked.push_back(request.segments.back());
      if (asked.back() == "status")
        return reply(200, "{" + (c.tells == Tells::InItsStatus ? running + "," : "") +
                              R"("configured":true,"protocol":1,"sites":1})");
      if (asked.back() == "config-file" && c.tells == Tells::OnItsRoute)
        return reply(200, "{" + running + "}");
      if (asked.back() == "block")
        return reply(200, R"({"events":[]})");
      return reply(404, "");
    };
    auto served = serveControl<std::expected<CommandResult, std::string>>(
        socket, app, controlPeerPolicy(runsOwnLook()), [&](std::stop_token) {
          return withTarget(named, [](const Target &target) {
            return runCommand(target, CmdBlock{"https://a.test", Lasting::Persisted});
          });
        });
    ASSERT_TRUE(served.has_value()) << served.error().text;
    const bool blocked = std::ranges::count(asked, "block") == 1;
    if (c.refused) {
      EXPECT_EQ(*served, std::unexpected(client::otherConfigText(root + "/config.json", c.config)));
      EXPECT_FALSE(blocked) << c.config;
    } else {
      EXPECT_TRUE(served->has_value()) << c.config;
      EXPECT_TRUE(blocked) << c.config;
    }
  }
}

// ---- Views over the control application with services given by hand -----------------------

TEST_F(TargetTest, ViewsComeFromTheControlApplicationsServices) {
  writeFile(configPath, encodeConfigPretty(sampleConfig()));
  start();
  (void)loadConfigFile(*machine, configPath);
  ControlServices services = unconfiguredServices();
  services.explain =
      [](const Ref &, const State &,
         const HistoryStream &) -> std::expected<std::optional<llm::Json>, std::string> {
    return std::optional<llm::Json>{};
  };
  services.discover =
      [](const Limits &,
         const Config &) -> std::expected<std::vector<DiscoveryEntry>, std::string> {
    return std::vector<DiscoveryEntry>{{"claude", Addable{claudeSpec, false}}};
  };
  const Target local = Local{controlApplication(services, *machine)};
  Permissions none;
  EXPECT_EQ(runCommand(local, CmdPermissions{}), renderPermissions(none));
  EXPECT_EQ(runCommand(local, CmdExplain{"r1"}),
            std::unexpected(std::string("No request has that ref.")));
  const auto listed = runCommand(local, CmdDiscover{});
  EXPECT_EQ(listed, CommandResult(discoveryListing({{"claude", Addable{claudeSpec, false}}})))
      << (listed ? "" : listed.error());
}

TEST_F(TargetTest, ALogOnTheFilesIsWrittenAsItIsReadAndReadsAsTheRoutesAnswer) {
  startConfigured();
  const UtcTime t = utcTime(2026, 3, 1, 9, 0, 0);
  for (const char *site : {"https://a.test", "https://b.test", "https://a.test"})
    (void)runOnMachine(*machine, cmd::BlockSite{t, *parseOrigin(site), Lasting::ThisRun});
  const Target local = Local{controlApplication(ControlServices{}, *machine)};
  const std::vector<CmdLog> logs{
      {std::nullopt, std::nullopt, LogForm::InWords},
      {std::nullopt, std::nullopt, LogForm::Lines},
      {2, std::nullopt, LogForm::LinesWithoutText},
      {1'000'000'000, std::string("https://a.test"), LogForm::Lines},
      {0, std::nullopt, LogForm::Lines},
      {3, std::string("https://b.test"), LogForm::InWords},
  };
  // A filter that is no origin is refused before anything is read.
  const CmdLog notASite{std::nullopt, std::string("not a site"), LogForm::InWords};
  EXPECT_EQ(runCommand(local, notASite), std::unexpected(parseOrigin("not a site").error()));
  for (const CmdLog &log : logs) {
    std::ostringstream out;
    const CommandResult streamed = streamLocalLog(*machine, log, out);
    ASSERT_TRUE(streamed.has_value()) << streamed.error();
    EXPECT_EQ(*streamed, "");
    EXPECT_EQ(CommandResult(out.str()), runCommand(local, log))
        << (log.limit ? *log.limit : -1) << " " << log.site.value_or("");
  }
  // A bad line anywhere: nothing is written, and the problem is the route's.
  { std::ofstream(historyPath, std::ios::app) << "{}\n"; }
  for (const CmdLog &log : logs) {
    std::ostringstream out;
    const CommandResult streamed = streamLocalLog(*machine, log, out);
    EXPECT_EQ(out.str(), "");
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed, runCommand(local, log));
  }
}

} // namespace
} // namespace gateway::cli
