/*
 * Runs the loop that puts site requests and policy questions to a person against a real machine,
 * and checks what it asks, records and tells. In the scripted tests a command recorded on the
 * test's thread reaches the loop's thread, which asks through the Script's channel, has the answer
 * recorded as further events and tells the person about them. Both threads share the Script under
 * its mutex, and the tests wait for a number of told texts before they look at results. The last
 * tests put the same loop behind a page in Chromium and behind a terminal in tmux, where a second
 * run of this test binary does the asking and the two processes meet through files.
 */
#include "Gateway/Person/Loop.hpp"

#include "../../Support/Cdp.hpp"
#include "../MachineFixture.hpp"
#include "Fixtures.hpp"
#include "Gateway/Narrate.hpp"
#include "Gateway/Person/BrowserListener.hpp"
#include "Gateway/Person/Dialog.hpp"
#include "Gateway/Person/Terminal.hpp"
#include "Gateway/Prompt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace gateway::person {
namespace {

using namespace testing_machine;
using namespace std::chrono_literals;

// A person who answers from a script, in order (no answer left: Unheard), and a record of
// every question put and every text told.
struct Script {
  struct Asked {
    std::string text;
    std::vector<Reply> replies;
  };
  // Guards answers, asked and told: the loop's thread works on them through the channel while the
  // test's thread sets and reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Heard> answers;
  std::vector<Asked> asked;
  std::vector<std::string> told;

  // Both functions hold a pointer to this Script, so it must outlive the channel and whatever loop
  // was given it.
  PersonChannel channel() {
    return PersonChannel{
        [this](const std::string &text,
               const std::vector<Reply> &replies) -> std::expected<Heard, llm::IoFailure> {
          // Each question is recorded before the answer is looked up, so one that ends as Unheard
          // still counts in asked.
          std::lock_guard lock(mutex);
          asked.push_back(Asked{text, replies});
          changed.notify_all();
          if (answers.empty())
            return Unheard{};
          Heard heard = answers.front();
          answers.pop_front();
          return heard;
        },
        [this](const std::string &text) -> std::expected<void, llm::IoFailure> {
          std::lock_guard lock(mutex);
          told.push_back(text);
          changed.notify_all();
          return {};
        }};
  }

  // Waits until `n` texts were told (the last one is the loop's latest step).
  void waitTold(std::size_t n) {
    // The condition is tested before sleeping, so texts told earlier count too. The mutex is not
    // recursive, so a caller must not hold it here. A timeout fails the test but returns from this
    // function alone; the caller's next lines still run.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return told.size() >= n; }))
        << "told " << told.size() << " of " << n;
  }
};

// Keeps the order of the replies, so a comparison with the result also checks the order in which
// they are offered.
std::vector<std::string> keysOf(const std::vector<Reply> &replies) {
  std::vector<std::string> keys;
  for (const Reply &r : replies)
    keys.push_back(r.replyKey);
  return keys;
}

// The two policies differ only in their action, Ask or Warn. Both look for "bad" at 0.5, and
// judge() hands in a score of 0.9, so either rule applies to its requests.
Config loopConfig() {
  Config c = sampleConfig();
  c.cfgScreeners["words"] = PatternsSpec{{{Category{"bad"}, {"bad"}}}};
  c.cfgPolicies["asking"] =
      Policy{{}, {PolicyRule{Rule{"words", Category{"bad"}, Score{0.5}, Action::Ask}, false}}, {}};
  c.cfgPolicies["warning"] =
      Policy{{}, {PolicyRule{Rule{"words", Category{"bad"}, Score{0.5}, Action::Warn}, false}}, {}};
  return c;
}

// The time for requests that should still be waiting when the loop reaches them; an old time makes
// the loop pass them over.
UtcTime now() { return utcFromClock(std::chrono::system_clock::now()); }

// Keeps a PromptLoop running on its own thread over the fixture's machine, with the Script as the
// person. Tests act by recording commands and see the loop's part in script, opened and history().
class PersonLoop : public MachineFolder {
protected:
  void SetUp() override {
    MachineFolder::SetUp();
    startConfigured(loopConfig());
    ASSERT_TRUE(machine);
    loop = std::make_unique<PromptLoop>(
        *machine, [this](const std::vector<llm::Power> &powers) { opened.push_back(powers); },
        script.channel());
    thread = std::jthread([this](std::stop_token stop) { loop->run(stop); });
  }
  void TearDown() override {
    // Assigning an empty jthread requests a stop and joins. This comes first because the thread
    // uses the loop, and the loop in turn refers to the machine that the base class takes down
    // last.
    thread = {};
    loop.reset();
    MachineFolder::TearDown();
  }

  // Gives the events of this one command. What the loop records in response comes later and has to
  // be read from history().
  std::vector<Event> record(Command command) {
    return runOnMachine(*machine, std::move(command)).events;
  }
  // A screened request judged under the policy, for the scored conversation.
  std::vector<Event> judge(std::string ref, std::optional<std::string> policy, UtcTime at = now()) {
    // The findings are made up here rather than by a screener, so the ruling depends on the policy
    // alone: "asking" gives Asked, "warning" gives Warned, and no policy gives Allowed.
    const Screening screening{Ref{std::move(ref)},
                              ScopeName{"strict"},
                              std::move(policy),
                              {Turn{Speaker::UserSpeaker, "something bad"}},
                              Findings{scoresFromEntries(std::vector<ScoreTriple>{
                                           {"words", Category{"bad"}, Score{0.9}}}),
                                       {}}};
    return record(cmd::Judge{at, origin("https://a.test"), BackendLabel{"ollama"}, screening});
  }
  // Told once the loop has reached it: everything recorded before was handled.
  void marker(std::size_t toldSoFar) {
    (void)judge("marker-" + std::to_string(toldSoFar), "warning");
    // The count must be the exact number of texts told before the marker: after one text,
    // marker(1) waits for the second. With a count too low the wait would end before the loop
    // reached the marker. The marker's own text then counts towards later waits.
    script.waitTold(toldSoFar + 1);
  }

  Script script;
  std::vector<std::vector<llm::Power>> opened; // written on the loop's thread only
  std::unique_ptr<PromptLoop> loop;
  std::jthread thread;
};

// Two requests, two scripted answers: "a" saves a grant for the first site, "c" opens the settings
// page for the second and declines it for this run.
TEST_F(PersonLoop, SiteQuestionsAreAskedInOrderAndTheirAnswersCarriedOut) {
  const Origin saved = origin("https://new.test");
  const Origin scoped = origin("https://other.test");
  const std::vector<llm::Power> runAnything{{llm::CliTool::RunCommands, llm::Anywhere{}}};
  // Set before the first request, because the loop takes an answer from the queue as soon as it
  // asks.
  script.answers = {Chose{"a"}, Chose{"c"}};
  (void)record(cmd::RequestAccess{now(), saved, {BackendLabel{"ollama"}}, {}});
  (void)record(cmd::RequestAccess{now(), scoped, {BackendLabel{"claude"}}, runAnything});
  // One text for each question, not for each event: the grant and the writing of the configuration
  // are told together, the refusal by itself.
  script.waitTold(2);
  thread = {}; // nothing from the loop's thread from here on

  ASSERT_EQ(script.asked.size(), 2u);
  // The first: a plan for the server, the configuration can be saved.
  EXPECT_EQ(keysOf(script.asked[0].replies), (std::vector<std::string>{"r", "a", "d", "b"}));
  EXPECT_EQ(script.asked[0].text, "A site asks to use this gateway.\n"
                                  "  site:     https://new.test\n"
                                  "  backends: ollama (scope strict)\n"
                                  "ollama would only be asked questions sent as text.\n"
                                  "Allow it?\n");
  // Saved: the grant is in the state and in the file, and the person is told both events.
  const Grant grant{BackendLabel{"ollama"}, ScopeName{"strict"}, std::nullopt, std::nullopt};
  const auto state = machine->readState();
  const auto site = std::ranges::find(state->stConfig->cfgSites, saved, &Site::siteOrigin);
  ASSERT_NE(site, state->stConfig->cfgSites.end());
  EXPECT_EQ(site->siteGrants, std::vector<Grant>{grant});
  // Decoding the file and comparing it whole with the configuration in memory shows that saving
  // lost or changed nothing else.
  const auto onDisk = decodeConfig(readFile(configPath));
  ASSERT_TRUE(onDisk.has_value()) << onDisk.error();
  EXPECT_EQ(*onDisk, *state->stConfig);

  const std::vector<Event> events = history();
  const auto granted = std::ranges::find_if(
      events, [&](const Event &e) { return std::holds_alternative<AccessGranted>(e); });
  ASSERT_NE(granted, events.end());
  EXPECT_EQ(std::get<AccessGranted>(*granted).grant, grant);
  EXPECT_EQ(std::get<AccessGranted>(*granted).lasting, Lasting::Persisted);
  // The next event is read as granted[1] below, so it has to exist first.
  ASSERT_NE(granted + 1, events.end());
  EXPECT_TRUE(std::holds_alternative<ConfigWritten>(granted[1]));
  EXPECT_EQ(script.told[0],
            shownEventSentence(granted[0]) + "\n" + shownEventSentence(granted[1]) + "\n");

  // The second, put only after the first returned: no scope gives it; "c" opens the settings
  // page with the powers asked, then declines for this run.
  EXPECT_EQ(keysOf(script.asked[1].replies), (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(opened, std::vector<std::vector<llm::Power>>{runAnything});
  ASSERT_TRUE(std::holds_alternative<AccessRevoked>(events.back()));
  // The time of the event is the loop's own and not known here, so it is copied from the event
  // itself; in effect the origin and the lasting are compared.
  EXPECT_EQ(std::get<AccessRevoked>(events.back()),
            (AccessRevoked{std::get<AccessRevoked>(events.back()).at, scoped, Lasting::ThisRun}));
  EXPECT_EQ(script.told[1], shownEventSentence(events.back()) + "\n");
  EXPECT_FALSE(machine->readState()->stPending.contains(scoped));
}

// Dismissing the question counts as a refusal, while a key that the question does not offer, or no
// answer at all, sends nothing and leaves the request waiting.
TEST_F(PersonLoop, PolicyQuestionsSendThePersonsAnswer) {
  struct Case {
    Heard heard;
    std::optional<AskAnswer> sent;
  };
  const std::vector<Case> cases{{Chose{"y"}, AskAnswer::AskAllowed},
                                {Chose{"n"}, AskAnswer::AskDenied},
                                {Dismissed{}, AskAnswer::AskDenied},
                                {Chose{"r"}, std::nullopt},
                                {Unheard{}, std::nullopt}};
  // Texts told so far, over all cases. The three answered cases bring it to 3; the fourth has
  // nothing of its own told, so marker(3) waits for the fourth text, and the fifth case likewise
  // for the fifth.
  std::size_t told = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string ref = "ref-" + std::to_string(i);
    {
      // The loop is already running, so the queue is changed under the lock. The block ends before
      // judge(), since the loop needs the mutex to put the question.
      std::lock_guard lock(script.mutex);
      script.answers = {cases[i].heard};
    }
    const std::vector<Event> judged = judge(ref, "asking");
    ASSERT_EQ(judged.size(), 1u);
    // The command itself yields just the ruling; the person's answer follows as an AskAnswered
    // event of its own.
    ASSERT_EQ(std::get<RequestJudged>(judged[0]).ruling, Ruling::Asked);
    if (cases[i].sent) {
      script.waitTold(++told);
    } else {
      marker(told);
      told += 1;
    }

    const std::vector<Event> events = history();
    // Requests of earlier cases are in the history too, so the answer is found by this case's ref.
    const auto answered = std::ranges::find_if(events, [&](const Event &e) {
      const auto *a = std::get_if<AskAnswered>(&e);
      return a != nullptr && a->ref.text == ref;
    });
    // Taken after the waits above, because waitTold locks the same mutex.
    std::lock_guard lock(script.mutex);
    // Markers are warnings and add no question. An unanswered request is still in stAsking during
    // the next case, so this count also shows that it is not put again.
    EXPECT_EQ(script.asked.size(), i + 1);
    EXPECT_EQ(script.asked.back().replies, prompt::policyReplies());
    if (cases[i].sent) {
      ASSERT_NE(answered, events.end()) << i;
      EXPECT_EQ(std::get<AskAnswered>(*answered).answer, *cases[i].sent);
      EXPECT_EQ(script.told.back(), shownEventSentence(*answered) + "\n");
      EXPECT_FALSE(machine->readState()->stAsking.contains(Ref{ref}));
    } else {
      EXPECT_EQ(answered, events.end()) << i;
      EXPECT_TRUE(machine->readState()->stAsking.contains(Ref{ref}));
    }
  }
}

TEST_F(PersonLoop, JudgedRequestsAreToldInOneSentenceOrPassUnsaid) {
  const std::vector<Event> warned = judge("w", "warning");
  ASSERT_EQ(std::get<RequestJudged>(warned[0]).ruling, Ruling::Warned);
  const std::vector<Event> allowed = judge("a", std::nullopt);
  ASSERT_EQ(std::get<RequestJudged>(allowed[0]).ruling, Ruling::Allowed);
  // The warning was told and the allowed request was not, so the marker's text is the second.
  marker(1);
  std::lock_guard lock(script.mutex);
  ASSERT_EQ(script.told.size(), 2u);
  // A judged request is told as the bare sentence; the texts that follow an answer end each
  // sentence with a line feed.
  EXPECT_EQ(script.told[0], shownEventSentence(warned[0]));
  EXPECT_TRUE(script.asked.empty());
}

TEST_F(PersonLoop, RequestsThatNoLongerWaitAreNotAsked) {
  // The machine still records both old requests, one as Asked and one as AccessRequested. It is
  // the loop that leaves them out, which the marker, dated now, makes visible.
  const UtcTime longAgo = utcTime(2020, 1, 1, 0, 0, 0);
  ASSERT_EQ(std::get<RequestJudged>(judge("old", "asking", longAgo)[0]).ruling, Ruling::Asked);
  const auto requested = record(
      cmd::RequestAccess{longAgo, origin("https://late.test"), {BackendLabel{"ollama"}}, {}});
  ASSERT_EQ(requested.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<AccessRequested>(requested[0]));
  marker(0);
  std::lock_guard lock(script.mutex);
  EXPECT_TRUE(script.asked.empty());
  EXPECT_EQ(script.told.size(), 1u);
}

TEST_F(PersonLoop, ASiteQuestionWithoutAUsableAnswerChangesNothing) {
  const Origin site = origin("https://new.test");
  script.answers = {Chose{"c"}, Unheard{}}; // "c" is not offered while a scope gives it
  (void)record(cmd::RequestAccess{now(), site, {BackendLabel{"ollama"}}, {}});
  (void)record(cmd::RequestAccess{now(), origin("https://b.test"), {BackendLabel{"ollama"}}, {}});
  // Both requests are in the history by now, so a grant, refusal or block added by the loop after
  // this would show as a difference below.
  const std::size_t before = history().size();
  marker(0);
  EXPECT_EQ(history().size(), before + 1); // the marker alone
  std::lock_guard lock(script.mutex);
  EXPECT_EQ(script.asked.size(), 2u);
  // The key "c" opens the settings page only where the question offers it.
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(machine->readState()->stPending.contains(site));
}

using PersonLoopThread = MachineFolder;

// The channel fails on the first question. The loop's thread must then end by itself with a line
// on standard error, and the machine must go on taking commands.
TEST_F(PersonLoopThread, AFailureEndsOnlyTheLoop) {
  startConfigured(loopConfig());
  ASSERT_TRUE(machine);
  const PersonChannel failing{
      [](const std::string &, const std::vector<Reply> &) -> std::expected<Heard, llm::IoFailure> {
        return std::unexpected(llm::IoFailure{std::nullopt, std::string("/dev/tty"), "hGetLine",
                                              llm::IoKind::OtherError, "gone"});
      },
      [](const std::string &) -> std::expected<void, llm::IoFailure> { return {}; }};
  ::testing::internal::CaptureStderr();
  {
    std::jthread thread = startPrompt(
        *machine, [](const std::vector<llm::Power> &) {}, failing);
    (void)runOnMachine(
        *machine,
        cmd::RequestAccess{now(), origin("https://new.test"), {BackendLabel{"ollama"}}, {}});
    // A plain join, unlike the destructor, requests no stop, so it returns only if the loop ended
    // on its own. It also comes before the captured text is taken, so that the message is
    // complete.
    thread.join(); // ended by the failure, not by a stop
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // output begins with the words.
  EXPECT_EQ(err.rfind("The person loop stopped: ", 0), 0u) << err;
  // The runner goes on.
  const auto revoked =
      runOnMachine(*machine, cmd::Revoke{now(), origin("https://new.test"), Lasting::ThisRun});
  EXPECT_EQ(revoked.events.size(), 1u);
}

// ---- Real channels --------------------------------------------------------------------------

// The events of the history file so far; the file is read while another holds its lock.
std::vector<Event> eventsIn(const std::string &historyPath) {
  // A file that cannot be read counts as no events, so a caller that polls simply tries again.
  auto events = readLogFile(historyPath);
  return events.value_or(std::vector<Event>{});
}

// Returns a copy, so the result stays valid when the list was a temporary, as with history().
template <class E> std::optional<E> firstOf(const std::vector<Event> &events) {
  for (const Event &e : events)
    if (const auto *found = std::get_if<E>(&e))
      return *found;
  return std::nullopt;
}

// Used by the process that makes the request and by the one that checks it, so both sides of the
// terminal test agree on the site.
const Origin newSite = origin("https://new.test");

const std::string newSiteQuestion = "A site asks to use this gateway.\n"
                                    "  site:     https://new.test\n"
                                    "  backends: ollama (scope strict)\n"
                                    "ollama would only be asked questions sent as text.\n"
                                    "Allow it?\n";

// Runs a question listener and a Chromium for each test. The channel's callback collects the
// addresses it is given, and the test takes one from nextUrl() and opens it in a tab as the
// person's browser would.
class LoopInChromium : public MachineFolder {
protected:
  QuestionListener listener;
  std::unique_ptr<gateway::testing::Chromium> browser;
  // Guards urls, which the channel's callback fills while the test waits in nextUrl().
  std::mutex lock;
  std::condition_variable opened;
  std::vector<std::string> urls;

  void SetUp() override {
    MachineFolder::SetUp();
    auto started = startQuestionListener();
    ASSERT_TRUE(started.has_value()) << started.error();
    listener = *started;
    auto chromium = gateway::testing::Chromium::start();
    ASSERT_TRUE(chromium.has_value()) << chromium.error();
    browser = std::move(*chromium);
  }
  void TearDown() override {
    browser.reset();
    // TearDown also runs when SetUp stopped at a failed assertion, and then there may be no server
    // to stop.
    if (listener.server)
      listener.server->stop();
    MachineFolder::TearDown();
  }
  // Refers to the listener's desk and to this fixture, so a loop using the channel has to end
  // before TearDown.
  PersonChannel channel() {
    return browserChannel(*listener.desk, Duration::fromSeconds(40),
                          [this](const std::string &url) {
                            const std::lock_guard hold(lock);
                            urls.push_back(url);
                            opened.notify_all();
                          });
  }
  // Waits up to 30 seconds and gives an empty string if no address came. The address stays in the
  // list, so a second call returns the same one.
  std::string nextUrl() {
    std::unique_lock hold(lock);
    opened.wait_for(hold, 30s, [&] { return !urls.empty(); });
    return urls.empty() ? "" : urls.front();
  }
};

TEST_F(LoopInChromium, BlockingInThePageIsRecordedAndSaved) {
  startConfigured(loopConfig());
  ASSERT_TRUE(machine);
  // Local to the test body: its destructor stops and joins the loop before TearDown stops the
  // listener.
  std::jthread loop = startPrompt(
      *machine, [](const std::vector<llm::Power> &) {}, channel());
  (void)runOnMachine(*machine, cmd::RequestAccess{now(), newSite, {BackendLabel{"ollama"}}, {}});

  const std::string url = nextUrl();
  ASSERT_FALSE(url.empty());
  auto tab = gateway::testing::Tab::open(*browser);
  ASSERT_TRUE(tab.has_value()) << tab.error();
  ASSERT_TRUE(tab->navigate(url).has_value());
  EXPECT_EQ(tab->evaluate("document.querySelector('pre').textContent").value(),
            llm::Json(newSiteQuestion));
  // Each button carries its reply key as its value, in the order of the replies; the click below
  // picks "b" by that value.
  EXPECT_EQ(
      tab->evaluate("[...document.querySelectorAll('button')].map(b=>b.value).join()").value(),
      llm::Json("r,a,d,b"));
  ASSERT_TRUE(tab->click("button[value=\"b\"]").has_value());

  // The configuration file is read below, so the wait is for the event of its writing and not just
  // for the block.
  ASSERT_TRUE(test::eventually([&] { return firstOf<ConfigWritten>(history()).has_value(); }));
  const auto blocked = firstOf<AccessBlocked>(history());
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->origin, newSite);
  EXPECT_EQ(blocked->lasting, Lasting::Persisted);
  const auto onDisk = decodeConfig(readFile(configPath));
  ASSERT_TRUE(onDisk.has_value()) << onDisk.error();
  const auto site = std::ranges::find(onDisk->cfgSites, newSite, &Site::siteOrigin);
  ASSERT_NE(site, onDisk->cfgSites.end());
  EXPECT_TRUE(site->siteBlocked);
}

// The asking side of the terminal test, run in a tmux pane by the test binary itself: the
// runner on the test's folder, the loop on the pane's terminal, and one site's request. It
// ends once the test has made the "done" file.
TEST(PersonLoopPane, AsksInThisTerminal) {
  const char *folder = std::getenv("MV_LOOP_PANE");
  if (folder == nullptr)
    GTEST_SKIP() << "only inside the terminal test's pane";
  const std::string root(folder);
  auto started = startMachine(root + "/state/events.jsonl", root + "/config.json");
  ASSERT_TRUE(started.has_value()) << started.error();
  // Borrowed from started, which has to stay alive to the end of the test.
  Machine &machine = **started;
  (void)loadConfigFile(machine, root + "/config.json");
  auto channel = terminalChannel();
  ASSERT_TRUE(channel.has_value());
  {
    // The inner block ends the loop's thread before the machine is stopped.
    std::jthread loop = startPrompt(
        machine, [](const std::vector<llm::Power> &) {}, *channel);
    (void)runOnMachine(machine, cmd::RequestAccess{now(), newSite, {BackendLabel{"ollama"}}, {}});
    // Keeps the loop alive after the answer, so that it can still tell the person and the outer
    // test can read that from the screen.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(root + "/done"); }));
  }
  stopMachine(machine);
}

using LoopInTerminal = MachineFolder;

// The machine runs in the pane's process, not in this one. This side types into the pane, reads
// its screen and follows the history file.
TEST_F(LoopInTerminal, AllowingForThisRunIsRecordedAndTold) {
  ASSERT_TRUE(programOnSearchPath("tmux")) << "tmux is missing: run scripts/install-deps";
  // Written before the pane starts, because the process there loads it from the same folder.
  writeFile(configPath, encodeConfigPretty(loopConfig()));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The variable turns the skipped test into the asking side, and the filter runs that test alone.
  // The sleep keeps the pane open after the binary ends, so its last lines can still be read.
  test::TmuxPane pane("MV_LOOP_PANE=" + test::shellQuoted(root) + " " + test::shellQuoted(self) +
                      " --gtest_filter=PersonLoopPane.AsksInThisTerminal; sleep 600");
  ASSERT_TRUE(pane.started());

  ASSERT_TRUE(pane.shows(newSiteQuestion + "\n  r  yes, for this run\n  a  yes, and save it\n"
                                           "  d  no\n  b  no, and block it, saved\n"))
      << pane.screen();
  pane.type("r");
  std::optional<AccessGranted> granted;
  ASSERT_TRUE(test::eventually([&] {
    granted = firstOf<AccessGranted>(eventsIn(historyPath));
    return granted.has_value();
  })) << pane.screen();
  EXPECT_EQ(granted->origin, newSite);
  EXPECT_EQ(granted->lasting, Lasting::ThisRun);
  EXPECT_EQ(granted->grant,
            (Grant{BackendLabel{"ollama"}, ScopeName{"strict"}, std::nullopt, std::nullopt}));
  // Told on the terminal, one line per recorded event.
  EXPECT_TRUE(pane.shows(shownEventSentence(*granted) + "\n")) << pane.screen();
  // Made only after the told sentence was seen, since this file lets the pane's process stop its
  // loop and finish.
  std::ofstream(root + "/done") << "";
  // The assertions in the pane fail in another process; its closing line is how their result
  // reaches this test.
  EXPECT_TRUE(pane.shows("[  PASSED  ] 1 test.")) << pane.screen();
}

} // namespace
} // namespace gateway::person
