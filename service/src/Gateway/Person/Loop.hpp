#pragma once

// The person loop of a serving gateway: it follows what the runner records and puts the site
// question, the policy question, or a one-line notice to the person, one at a time.
//
// Each question reads the runner's state once when it begins (a request that no longer
// waits is not asked about), asks with no lock held, hands the answer to the runner as
// decider commands and tells the person the sentences of what was recorded.

#include "Gateway/Machine.hpp"
#include "Gateway/Person.hpp"
#include "Llm/Profile.hpp"
#include "Support/IoFailure.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

namespace gateway::person {

// Opens the settings page in the browser with a new scope giving these powers.
using SettingsOpener = std::function<void(const std::vector<llm::Power> &)>;

// A failure of the person channel, raised out of a question: it ends the loop.
class ChannelFailed : public std::runtime_error {
public:
  explicit ChannelFailed(const llm::IoFailure &failure)
      : std::runtime_error(llm::describeIoFailure(failure)) {}
};

// The policy question for a judged request that still waits for a yes or no: "y" allows it,
// "n" or closing the question denies it, anything else sends nothing.
void askPolicyQuestion(Machine &machine, const PersonChannel &channel, const Origin &origin,
                       const BackendLabel &backend, const Screening &screening);

// The site question for a site whose request still waits: the answer allows the site for
// this run or saved, declines, blocks it saved, or opens the settings page for the powers it
// asks and declines. Without a configuration the person is only told so.
void askSiteQuestion(Machine &machine, const SettingsOpener &openSettings,
                     const PersonChannel &channel, const Origin &origin,
                     const std::vector<BackendLabel> &backends,
                     const std::vector<llm::Power> &powers);

// What the loop does with one recorded event: a site's request and an asked ruling put their
// question, a warned, unscreened or flagged ruling is told in one sentence, all else nothing.
void promptEvent(Machine &machine, const SettingsOpener &openSettings, const PersonChannel &channel,
                 const Event &event);

// The loop, subscribed from its making: it sees only what is recorded after it was made.
class PromptLoop {
public:
  PromptLoop(Machine &machine, SettingsOpener openSettings, PersonChannel channel);

  // Takes one event at a time and acts on it, until `stop` is asked (or a failure ends it,
  // which is thrown on). A stop asked while a question is open ends the loop once the
  // question returns.
  void run(std::stop_token stop);

private:
  struct Signal;
  Machine &machine_;
  SettingsOpener openSettings_;
  PersonChannel channel_;
  std::shared_ptr<Signal> signal_;
  Subscription events_;
};

// Runs the loop until `stop` is asked (or a failure ends it, which is thrown on). It sees
// only what is recorded after it began.
void runPrompt(Machine &machine, const SettingsOpener &openSettings, const PersonChannel &channel,
               std::stop_token stop);

// The loop, subscribed before this returns, on a thread of its own that is stopped and joined
// with the thread: a failure that ends it is written to standard error and ends nothing else.
std::jthread startPrompt(Machine &machine, SettingsOpener openSettings, PersonChannel channel);

} // namespace gateway::person
