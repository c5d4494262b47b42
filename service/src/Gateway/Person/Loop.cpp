/*
 * Turns recorded events into questions or notices for a person, and the answers into commands for
 * the machine. A subscription set up in the loop's constructor wakes the loop through a shared
 * flag. The loop takes events one by one and hands each to promptEvent, which picks the site
 * question, the policy question, a plain sentence or nothing. A question is checked against a
 * snapshot of the state before it is put. Its answer then runs on the machine before the person is
 * told what was recorded. A failing channel throws, which leaves the loop.
 */
#include "Gateway/Person/Loop.hpp"

#include "Gateway/Event/Time.hpp"
#include "Gateway/Failure.hpp"
#include "Gateway/Narrate.hpp"
#include "Gateway/Prompt.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>

namespace gateway::person {

namespace {

UtcTime now() { return utcFromClock(std::chrono::system_clock::now()); }

// What the person chose among the replies offered: a key that was not offered counts as no
// answer, whatever channel asked.
std::optional<std::string> chosenKey(const PersonChannel &channel, const std::string &question,
                                     const std::vector<Reply> &replies, bool &dismissed) {
  auto heard = channel.channelAsk(question, replies);
  if (!heard)
    throw ChannelFailed(heard.error());
  // Three outcomes reach the caller: a key, no key with this flag true, or no key with it false.
  // Callers turn the second into a refusal and the third into no command at all.
  dismissed = std::holds_alternative<Dismissed>(*heard);
  if (const auto *chose = std::get_if<Chose>(&*heard))
    return replyByKey(replies, chose->key);
  return std::nullopt;
}

void tell(const PersonChannel &channel, const std::string &text) {
  if (auto told = channel.channelTell(text); !told)
    throw ChannelFailed(told.error());
}

} // namespace

void askPolicyQuestion(Machine &machine, const PersonChannel &channel, const Origin &origin,
                       const BackendLabel &backend, const Screening &screening) {
  const UtcTime asked = now();
  const auto snapshot = machine.readState();
  if (!liveQuestions(asked, *snapshot).contains(screening.screeningRef))
    return;
  const std::optional<Config> config =
      snapshot->stConfig ? std::optional<Config>(*snapshot->stConfig) : std::nullopt;
  const std::string question =
      prompt::policyQuestionText(snapshot->stDefaults, config, origin, backend.text, screening);

  bool dismissed = false;
  const auto key = chosenKey(channel, question, prompt::policyReplies(), dismissed);
  std::optional<AskAnswer> answer;
  if (key)
    answer = prompt::askAnswerForKey(*key);
  else if (dismissed)
    answer = AskAnswer::AskDenied;
  if (!answer)
    return;

  // The time is read again, since the person may have answered long after the question was put.
  const MachineOutcome outcome =
      runOnMachine(machine, cmd::Answer{now(), screening.screeningRef, *answer});
  // The answer has already run on the machine here, so a channel that fails now ends the loop
  // without undoing it.
  tell(channel, prompt::eventLines(std::span<const Event>(outcome.events)));
}

void askSiteQuestion(Machine &machine, const SettingsOpener &openSettings,
                     const PersonChannel &channel, const Origin &origin,
                     const std::vector<BackendLabel> &backends,
                     const std::vector<llm::Power> &powers) {
  const auto snapshot = machine.readState();
  // A request past its deadline no longer waits, whether or not its lapse is recorded yet.
  if (!livePending(now(), *snapshot).contains(origin))
    return;
  const auto question = prompt::siteQuestion(*snapshot, origin, backends, powers);
  if (!question) {
    tell(channel, prompt::unconfiguredNotice(origin));
    return;
  }

  // The same list is offered and then used to check the key, so the two cannot differ.
  const std::vector<Reply> replies = prompt::siteReplies(*question);
  bool dismissed = false;
  const auto key = chosenKey(channel, prompt::siteQuestionText(*question), replies, dismissed);
  std::optional<prompt::Answer> answer;
  if (key)
    answer = prompt::answerForKey(*key);
  else if (dismissed)
    answer = prompt::Answer::Decline;
  if (!answer)
    return;

  // One time serves every command of this answer.
  const UtcTime at = now();
  std::vector<Command> commands;
  switch (*answer) {
  case prompt::Answer::AllowRun:
  case prompt::Answer::AllowSave: {
    const Lasting lasting =
        *answer == prompt::Answer::AllowRun ? Lasting::ThisRun : Lasting::Persisted;
    // One command for each plan: with two plans, AllowRun gives two Allow commands, both ThisRun
    // and both with the same time.
    for (const GrantPlan &plan : question->plans)
      commands.emplace_back(cmd::Allow{at, origin, grantFromPlan(plan), lasting});
    break;
  }
  case prompt::Answer::Decline:
    commands.emplace_back(cmd::Revoke{at, origin, Lasting::ThisRun});
    break;
  case prompt::Answer::BlockSave:
    commands.emplace_back(cmd::BlockSite{at, origin, Lasting::Persisted});
    break;
  case prompt::Answer::AddScope:
    // Called before any command is handed over, so if it throws, the site's standing is left
    // unchanged.
    openSettings(powers);
    commands.emplace_back(cmd::Revoke{at, origin, Lasting::ThisRun});
    break;
  }

  // One job for the whole answer: a page waiting on the site's standing wakes once every
  // backend the answer covers has its new one.
  std::vector<std::vector<Event>> recorded;
  for (MachineOutcome &outcome : runAllOnMachine(machine, std::move(commands)))
    recorded.push_back(std::move(outcome.events));
  tell(channel, prompt::eventLines(std::span<const std::vector<Event>>(recorded)));
}

void promptEvent(Machine &machine, const SettingsOpener &openSettings, const PersonChannel &channel,
                 const Event &event) {
  if (const auto *request = std::get_if<AccessRequested>(&event)) {
    askSiteQuestion(machine, openSettings, channel, request->origin, request->backends,
                    request->powers);
    return;
  }
  const auto *judged = std::get_if<RequestJudged>(&event);
  if (judged == nullptr)
    return;
  switch (judged->ruling) {
  case Ruling::Asked:
    askPolicyQuestion(machine, channel, judged->origin, judged->backend, judged->screening);
    return;
  case Ruling::Warned:
  case Ruling::Unscreened:
  case Ruling::Flagged:
    tell(channel, shownEventSentence(event));
    return;
  case Ruling::Allowed:
    return;
  }
}

// The subscription's wake-up and the stop both end a wait; nothing is held while asking.
struct PromptLoop::Signal {
  std::mutex mutex;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any changed;
  bool published = false;
};

PromptLoop::PromptLoop(Machine &machine, SettingsOpener openSettings, PersonChannel channel)
    : machine_(machine), openSettings_(std::move(openSettings)), channel_(std::move(channel)),
      signal_(std::make_shared<Signal>()) {
  // The callback shares ownership of the signal, so a late wake-up never touches a destroyed one.
  // It only sets the flag; the events themselves are fetched by run.
  events_ = machine_.subscribeEvents(EventFilter::person(), [signal = signal_] {
    {
      std::lock_guard lock(signal->mutex);
      signal->published = true;
    }
    signal->changed.notify_all();
  });
}

void PromptLoop::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Events are drained before any wait, because one flag may stand for several: three published
    // during a question set it once, and three passes here take them.
    if (const SharedEvent event = events_.tryNext()) {
      promptEvent(machine_, openSettings_, channel_, *event);
      continue;
    }
    std::unique_lock lock(signal_->mutex);
    // An event published after tryNext found nothing has already set the flag, so this returns at
    // once instead of sleeping through it. False means a stop was asked with the flag unset.
    if (!signal_->changed.wait(lock, stop, [&] { return signal_->published; }))
      return;
    // Cleared under the lock and before the next tryNext, so a publication from now on sets it
    // again.
    signal_->published = false;
  }
}

void runPrompt(Machine &machine, const SettingsOpener &openSettings, const PersonChannel &channel,
               std::stop_token stop) {
  PromptLoop(machine, openSettings, channel).run(std::move(stop));
}

std::jthread startPrompt(Machine &machine, SettingsOpener openSettings, PersonChannel channel) {
  // Subscribed here, so whatever is recorded once this returns reaches the loop.
  auto loop = std::make_unique<PromptLoop>(machine, std::move(openSettings), std::move(channel));
  // The thread's function owns the loop, but the loop holds the machine by reference, so the
  // machine must outlive the thread.
  return std::jthread([loop = std::move(loop)](std::stop_token stop) {
    runReported("The person loop stopped", [&] { loop->run(std::move(stop)); });
  });
}

} // namespace gateway::person
