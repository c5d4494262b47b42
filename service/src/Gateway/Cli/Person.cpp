#include "Gateway/Cli/Person.hpp"

#include "Gateway/Cli/Command.hpp"
#include "Gateway/Failure.hpp"
#include "Gateway/Person/Browser.hpp"
#include "Gateway/Person/BrowserListener.hpp"
#include "Gateway/Person/Dialog.hpp"
#include "Gateway/Person/Terminal.hpp"
#include "Gateway/Settings/Server.hpp"
#include "Support/Overloaded.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

namespace gateway::cli {

std::vector<PersonCandidate> candidatesFor(const Asking &asking) {
  return std::visit(
      llm::overloaded{
          [](const AskAnywhere &) {
            std::vector<PersonCandidate> all;
            for (const DialogTool tool : person::allDialogTools)
              all.emplace_back(DialogCandidate{tool});
            all.emplace_back(BrowserCandidate{});
            return all;
          },
          [](const AskInTerminal &) { return std::vector<PersonCandidate>{TerminalCandidate{}}; },
          [](const AskInDialog &dialog) {
            return std::vector<PersonCandidate>{DialogCandidate{dialog.tool}};
          },
          [](const AskInBrowser &) { return std::vector<PersonCandidate>{BrowserCandidate{}}; },
      },
      asking);
}

std::optional<person::PersonChannel> choosePersonChannelWith(const Asking &asking,
                                                             const CandidateRun &run) {
  std::vector<std::function<std::optional<person::PersonChannel>()>> candidates;
  for (const PersonCandidate &candidate : candidatesFor(asking))
    candidates.emplace_back([&run, candidate] { return run(candidate); });
  return person::firstAvailable(candidates);
}

std::optional<person::PersonChannel>
choosePersonChannel(const Asking &asking, SharedRunLook look,
                    const std::shared_ptr<llm::GatewayPorts> &ports) {
  return choosePersonChannelWith(
      asking,
      [&look, &ports](const PersonCandidate &candidate) -> std::optional<person::PersonChannel> {
        return std::visit(
            llm::overloaded{
                [](const DialogCandidate &dialog) {
                  return person::dialogChannel(person::dialogRunner(), dialog.tool);
                },
                // A page on the gateway's own loopback listener, answered within a day.
                [&look, &ports](const BrowserCandidate &) -> std::optional<person::PersonChannel> {
                  auto channel = person::openLoopbackListener(
                      Duration::fromSeconds(person::dialogSeconds), look, ports);
                  if (!channel) {
                    person::reportOnStderr(channel.error());
                    return std::nullopt;
                  }
                  return *channel;
                },
                [](const TerminalCandidate &) { return person::terminalChannel(); },
            },
            candidate);
      });
}

struct SettingsSlot::State {
  std::mutex lock;
  std::optional<std::function<void(const Powers &)>> reopen;
  // Which page the slot holds, so that an old page's server ending leaves a newer page be.
  std::uint64_t page = 0;
};

SettingsSlot::SettingsSlot() : state_(std::make_shared<State>()) {}

void SettingsSlot::open(const Powers &powers, const PageStarter &start,
                        const BrowserOpener &browser) {
  const std::unique_lock hold(state_->lock);
  if (state_->reopen) {
    (*state_->reopen)(powers);
    return;
  }
  StartedPage page = start();
  const std::uint64_t number = state_->page + 1;
  std::thread([state = state_, serve = page.serve, number] {
    // The page's failure ends its own thread only.
    runReported("The settings page stopped", serve);
    // This waits until the page is in the slot.
    const std::lock_guard emptying(state->lock);
    if (state->page == number)
      state->reopen.reset();
  }).detach();
  state_->page = number;
  browser(page.address(powers));
  state_->reopen = [address = page.address, browser](const Powers &later) {
    browser(address(later));
  };
}

bool SettingsSlot::started() const {
  const std::lock_guard hold(state_->lock);
  return state_->reopen.has_value();
}

StartedPage startSettingsPage(CommandRunner run, SharedRunLook look) {
  auto page = settings::runSettingsPage(std::move(run), std::move(look));
  if (!page)
    throw std::runtime_error(page.error());
  return StartedPage{std::move(page->addressFor), std::move(page->serve)};
}

person::SettingsOpener servingSettingsOpener(std::string socketPath, SharedRunLook look) {
  return servingSettingsOpenerWith(std::move(socketPath), person::openInBrowser, std::move(look));
}

person::SettingsOpener servingSettingsOpenerWith(std::string socketPath, BrowserOpener browser,
                                                 SharedRunLook look) {
  auto slot = std::make_shared<SettingsSlot>();
  const PageStarter start = [socketPath = std::move(socketPath), look = std::move(look)] {
    const Target target = Running{socketPath};
    return startSettingsPage([target](const Cmd &cmd) { return runCommand(target, cmd); }, look);
  };
  return [slot, start, browser = std::move(browser)](const std::vector<llm::Power> &powers) {
    // The person's loop goes on whatever becomes of the page.
    try {
      slot->open(powers, start, browser);
    } catch (...) {
      reportLine(currentFailure());
    }
  };
}

} // namespace gateway::cli
