#include "Gateway/Cli/Person.hpp"

#include "Gateway/Config/Limits.hpp"
#include "Program/Process.hpp"
#include "Support/Overloaded.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace gateway::cli {

std::vector<PersonCandidate> candidatesFor(const Asking &asking) {
  return std::visit(
      llm::overloaded{
          [](const AskAnywhere &) {
            std::vector<PersonCandidate> all;
            for (const DialogTool tool : allDialogTools)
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

bool dialogUsable(DialogTool tool, bool programFound, bool displayAvailable) {
  if (!programFound)
    return false;
  switch (tool) {
  case DialogTool::Osascript:
    return false;
  case DialogTool::Zenity:
  case DialogTool::Kdialog:
    return displayAvailable;
  case DialogTool::Powershell:
    return true;
  }
  return false;
}

std::int64_t dialogTimeLimit() { return *oneDay.picoseconds() / 1'000'000'000'000; }

std::expected<llm::ProgramOutput, llm::ProgramError>
runDialogProgram(const llm::Invocation &invocation) {
  return llm::runInvocation(dialogTimeLimit(), invocation);
}

void SettingsSlot::open(const Powers &powers, const PageStarter &start,
                        const BrowserOpener &browser) {
  const std::unique_lock hold(lock_);
  if (reopen_) {
    (*reopen_)(powers);
    return;
  }
  StartedPage page = start();
  std::thread([serve = page.serve] {
    // The page's failure ends its own thread only.
    try {
      serve();
    } catch (const std::exception &e) {
      std::fprintf(stderr, "The settings page stopped: %s\n", e.what());
    } catch (...) {
      std::fputs("The settings page stopped.\n", stderr);
    }
  }).detach();
  browser(page.address(powers));
  reopen_ = [address = page.address, browser](const Powers &later) { browser(address(later)); };
}

bool SettingsSlot::started() const {
  const std::lock_guard hold(lock_);
  return reopen_.has_value();
}

} // namespace gateway::cli
