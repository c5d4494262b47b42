#pragma once

// The settings page's server: a loopback listener under a random key, serving the page and
// carrying its edits as client commands through a command runner. The page keeps nothing of
// its own: every answer reads the configuration and the permissions anew through the runner.
//
// Other names of the same things: `serveSettingsPage` is also the page's serve action;
// `pageResponse` and `answerEdit` give the answer that the application hands to the server's
// respond, once. The command line starts the page (the `settings` command, and a serving
// gateway's slot in Gateway.Cli.Person); the page knows nothing of it.

#include "Gateway/ClientCommand.hpp"
#include "Gateway/Form.hpp"
#include "Gateway/HttpServer.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Settings/Form.hpp"
#include "Gateway/Settings/Page.hpp"
#include "Llm/Profile.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::settings {

// The line the `settings` command writes first, on standard error.
inline constexpr std::string_view openingLine =
    "Opening the settings page in your browser; stop it with Ctrl-C.";

// The largest form body the page reads; a longer one is refused with 413 unread. The page's
// forms are a few names and place lists.
inline constexpr std::uint64_t settingsBodyLimit = 256 * 1024;

// ---- Answers ------------------------------------------------------------------------------

// A runner's outcome as the page shows it: output is a reply, a failure a refusal.
Outcome outcomeOf(const cli::CommandResult &result);

// The command line's command for an edit of the page.
cli::Cmd commandOf(const SettingsEdit &edit);

// The whole page, 200 "OK" with the page headers, whatever the readings give: `CmdDump`, then
// `CmdPermissions`, both run through the runner one after the other.
http::Response pageResponse(std::string_view token, const cli::CommandRunner &run,
                            const ScopeFormText &form, const std::optional<Outcome> &notice);

// The page answer bound to the page's token and runner.
using PageAnswer =
    std::function<http::Response(const ScopeFormText &, const std::optional<Outcome> &)>;

// One posted edit: the command the fields make (or the refusal), run at most once, then the
// page with its outcome as the notice and the form `formAfterEdit` chooses.
http::Response answerEdit(const std::vector<form::FormField> &posted, const cli::CommandRunner &run,
                          const PageAnswer &pageAnswer);

// ---- The application ----------------------------------------------------------------------

// The page's HTTP application over its fixed values: the first Host header must be exactly
// the page's host (403), a request other than a GET must come from the page itself (403 with
// its sentence, `person::fromPageItself`), the path exactly "/settings/" and the token, the token
// compared in constant time (404), the method GET or POST as sent (405); a POST body over the limit
// gets 413. The other refusals have empty bodies and are answered on the spot; an admitted request
// runs on a thread of its own, since the runner blocks.
http::Application settingsApplication(std::string pageHost, std::string token,
                                      cli::CommandRunner run);

// The page server's settings: the body limit above, short time-outs, failures reported on
// standard error as whole lines, and the pages' peer policy with the look given: a page in the
// serving gateway looks among its own runs; the `settings` command's asks the serving gateway.
http::ServerOptions settingsServerOptions(SharedRunLook look);

// ---- Pages --------------------------------------------------------------------------------

// A page made ready: its listener already listens on 127.0.0.1 at a port the system chose,
// under a fresh token; nothing is served or opened yet.
struct SettingsPage {
  // The address to open for a new scope giving these powers (no query for none).
  std::function<std::string(const std::vector<llm::Power> &)> addressFor;
  // Serves the page on the calling thread; returns only when its server stops.
  std::function<void()> serve;
  // Ends serving, from any thread.
  std::function<void()> stop;
};

// Serves the page's server on the calling thread until it is stopped.
void serveSettingsPage(http::HttpServer &server);

// Opens the listener, reads its port, draws the token and builds the page's values. On a
// failure nothing stays open.
[[nodiscard]] std::expected<SettingsPage, std::string>
runSettingsPage(cli::CommandRunner run, SharedRunLook look = runsOwnLook());

// The `settings` command's page: opens it in the browser and serves it until it stops.
[[nodiscard]] cli::CommandResult openSettingsPage(const cli::CommandRunner &run,
                                                  SharedRunLook look);

} // namespace gateway::settings
