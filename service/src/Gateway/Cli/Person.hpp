#pragma once

// The command line's share of reaching the person at the machine: which ways of asking an
// `--ask-in` choice tries and in what order, the runner that every dialog program runs
// under, and the one settings page that a serving gateway starts when the person asks for it.

#include "Gateway/Cli/Grammar.hpp"
#include "Gateway/ClientCommand.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Person.hpp"
#include "Gateway/Person/Loop.hpp"
#include "Llm/Profile.hpp"
#include "Program/GatewayPorts.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gateway::cli {

// ---- Choosing the person channel ----------------------------------------------------------

// One way of asking that may or may not be usable here.
struct DialogCandidate {
  DialogTool tool;
  bool operator==(const DialogCandidate &) const = default;
};
struct BrowserCandidate {
  bool operator==(const BrowserCandidate &) const = default;
};
struct TerminalCandidate {
  bool operator==(const TerminalCandidate &) const = default;
};
using PersonCandidate = std::variant<DialogCandidate, BrowserCandidate, TerminalCandidate>;

// The ways an asking choice tries, in order. The automatic choice tries every dialog tool,
// then the browser, which is always usable once it exists: the terminal is never reached
// from it.
std::vector<PersonCandidate> candidatesFor(const Asking &asking);

// Running one candidate: the channel it yields here, or nothing.
using CandidateRun = std::function<std::optional<person::PersonChannel>(const PersonCandidate &)>;

// The first candidate of the choice that yields a channel; the ones after it are not run.
std::optional<person::PersonChannel> choosePersonChannelWith(const Asking &asking,
                                                             const CandidateRun &run);

// The choice on this machine: a dialog tool through its program on the search path (and a
// display for zenity and kdialog), run under the dialog runner's day; the page on the
// gateway's own question listener, waiting up to a day (nothing when the listener cannot be
// opened, with its sentence on standard error); the console when standard input is a
// terminal.
// The question listener's port goes into `ports`.
std::optional<person::PersonChannel>
choosePersonChannel(const Asking &asking, SharedRunLook look = runsOwnLook(),
                    const std::shared_ptr<llm::GatewayPorts> &ports = {});

// ---- The settings page of a serving gateway -----------------------------------------------

using Powers = std::vector<llm::Power>;

// A started page: its address for a list of powers, and the action that serves it (it does
// not return while it serves).
struct StartedPage {
  std::function<std::string(const Powers &)> address;
  std::function<void()> serve;
};

// Opens the page's listener, its edits travelling as client commands to this very gateway
// over its control socket. Throws when the listener cannot be opened.
using PageStarter = std::function<StartedPage()>;

// Asks the desktop to open an address; returns at once.
using BrowserOpener = std::function<void(const std::string &address)>;

// The one settings page of a run: nothing until the first request starts it, then the
// reopening of that page for later requests, for as long as its server serves.
class SettingsSlot {
public:
  SettingsSlot();

  // Starts the page on the first call (its listener open and its server's thread running
  // before the browser is asked to open it); later calls only open the browser at the same
  // page with the new powers. A second caller waits for the first. When starting fails the
  // slot stays empty, so the next request tries again, and the failure is thrown on. When the
  // page's server ends (a failure, reported on standard error), the slot is emptied, so the
  // next request makes a new page rather than open one that no longer answers.
  void open(const Powers &powers, const PageStarter &start, const BrowserOpener &browser);

  bool started() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

// A page for the serving gateway's slot: made by `settings::runSettingsPage`, its serve action
// to be run on the slot's thread. Throws the failure to make it, as the slot expects.
StartedPage startSettingsPage(CommandRunner run, SharedRunLook look = runsOwnLook());

// The "c" answer of a serving gateway: the page is started on the first call, its edits going
// to the gateway at the control socket; later calls open the same page with other powers. A
// page that cannot be made is told on standard error, and the next call tries again.
// Its peers are told with `look`.
person::SettingsOpener servingSettingsOpener(std::string socketPath,
                                             SharedRunLook look = runsOwnLook());
// The same with another way of opening an address.
person::SettingsOpener servingSettingsOpenerWith(std::string socketPath, BrowserOpener browser,
                                                 SharedRunLook look = runsOwnLook());

} // namespace gateway::cli
