/*
 * Serves the settings page on the loopback address and turns its form posts into gateway commands.
 * `runSettingsPage` opens the listener, draws the token that is part of the page's path and puts
 * the application in place before anything is served. Each request first goes through `refusalOf`;
 * an admitted one is worked on a thread that may wait for the command runner. A GET renders the
 * page from the gateway's current answers, while a POST runs at most one edit and then renders the
 * page with its outcome.
 */
#include "Gateway/Settings/Server.hpp"

#include "Gateway/Failure.hpp"
#include "Gateway/Person/Browser.hpp"
#include "Gateway/Person/BrowserListener.hpp"
#include "Support/Overloaded.hpp"

#include <cstdio>
#include <exception>
#include <utility>

namespace gateway::settings {

namespace {

// The refusals, built once.
const http::Response &forbidden() {
  // Built at the first call, which the language makes safe between threads, and kept to the end of
  // the program, so `refusalOf` can return a plain pointer to it.
  static const http::Response answer = http::responseOf(person::forbiddenResponse());
  return answer;
}
const http::Response &notFromPage() {
  static const http::Response answer = http::responseOf(person::notFromPageResponse());
  return answer;
}
const http::Response &notFound() {
  static const http::Response answer = http::responseOf(person::notFoundResponse());
  return answer;
}
const http::Response &methodNotAllowed() {
  static const http::Response answer = http::responseOf(person::methodNotAllowedResponse());
  return answer;
}
const http::Response &tooLarge() {
  static const http::Response answer = http::responseOf(person::payloadTooLargeResponse());
  return answer;
}

// Shared as const by all requests and never changed, so it needs no lock. Admitted requests have
// threads of their own, so `run` may be called by several at once.
struct PageValues {
  std::string host;
  std::string token;
  cli::CommandRunner run;
};

// The refusal of the first check that fails, in the order Host, the request's own page,
// path, method.
const http::Response *refusalOf(const PageValues &page, const http::Request &request) {
  // Exact bytes: no case folding, no trimming, no default port (DNS rebinding).
  const std::optional<std::string_view> host = request.header("Host");
  // A request without a Host header is refused like one with the wrong host.
  if (!host || *host != page.host)
    return &forbidden();
  // A GET is exempt because the page is first opened from outside itself. Since this comes before
  // the method check, a PUT from elsewhere is told it is not from the page, not that its method is
  // not allowed.
  if (request.method != "GET" && !person::fromPageItself(request.headers, page.host))
    return &notFromPage();
  // A wrong token gets the same answer as a wrong path, so the answer does not tell which of the
  // two was wrong.
  const auto &segments = request.segments;
  if (segments.size() != 2 || segments[0] != settingsPathWord ||
      !person::sameKey(segments[1], page.token))
    return &notFound();
  if (request.method != "GET" && request.method != "POST")
    return &methodNotAllowed();
  // Checked last: a post that is too large and also has a wrong path is answered as not found.
  if (request.bodyTooLarge)
    return &tooLarge();
  return nullptr;
}

std::vector<form::FormField> queryFields(const std::vector<http::QueryItem> &query) {
  std::vector<form::FormField> fields;
  fields.reserve(query.size());
  for (const auto &[name, value] : query)
    fields.push_back(form::FormField{name, value});
  return fields;
}

// Expects a request that `refusalOf` let through: whatever is not a GET is taken for a POST and
// handled as an edit.
http::Response admitted(const PageValues &page, const http::Request &request) {
  const PageAnswer answer = [&page](const ScopeFormText &form,
                                    const std::optional<Outcome> &notice) {
    return pageResponse(page.token, page.run, form, notice);
  };
  // The new scope's rights are filled in from the address only when the page was opened by the
  // gateway or by itself: another page that has the address fills in nothing for the person to
  // save in a hurry.
  if (request.method == "GET")
    return answer(ScopeFormText{"", "",
                                person::fromPageItself(request.headers, page.host)
                                    ? rightsFromQuery(queryFields(request.query))
                                    : ToolTexts{}},
                  std::nullopt);
  return answerEdit(form::decodeForm(request.body), page.run, answer);
}

} // namespace

Outcome outcomeOf(const cli::CommandResult &result) {
  if (result)
    return Reply{*result};
  return Refusal{result.error()};
}

// There is no catch-all case, so a new kind of edit does not compile until it is given its
// command.
cli::Cmd commandOf(const SettingsEdit &edit) {
  return std::visit(
      llm::overloaded{
          [](const SetScopeEdit &e) -> cli::Cmd {
            return cli::CmdSetScope{e.name, e.rights, e.policy};
          },
          [](const RemoveScopeEdit &e) -> cli::Cmd { return cli::CmdRemoveScope{e.name}; },
          [](const RevokeEdit &e) -> cli::Cmd {
            return cli::CmdRevoke{e.site, e.lasting};
          },
          [](const BlockEdit &e) -> cli::Cmd {
            return cli::CmdBlock{e.site, e.lasting};
          },
      },
      edit);
}

http::Response pageResponse(std::string_view token, const cli::CommandRunner &run,
                            const ScopeFormText &form, const std::optional<Outcome> &notice) {
  // Asked anew for each rendering, so after an edit the page shows the configuration as the edit
  // left it. A failed dump does not stop the page: it goes on to `configFromDump` as a refusal.
  const Outcome dump = outcomeOf(run(cli::CmdDump{}));
  const cli::CommandResult permissions = run(cli::CmdPermissions{});
  // When the command fails, its error text is shown where the permissions would be. The status
  // stays 200 in any case, and a refused edit shows in the notice.
  const std::string &permissionsText = permissions ? *permissions : permissions.error();
  return http::Response{
      200, "OK", settingsPageHeaders(),
      renderSettingsPage(token, form, notice, configFromDump(dump), permissionsText)};
}

http::Response answerEdit(const std::vector<form::FormField> &posted, const cli::CommandRunner &run,
                          const PageAnswer &pageAnswer) {
  const FormPairs fields = formPairs(posted);
  const auto edit = editCommand(fields);
  // Fields that make no valid edit run no command: the error becomes the refusal shown on the
  // page. The outcome is needed before the form, because `formAfterEdit` takes it into account.
  const Outcome outcome = edit ? outcomeOf(run(commandOf(*edit))) : Refusal{edit.error()};
  return pageAnswer(formAfterEdit(fields, outcome), outcome);
}

http::Application settingsApplication(std::string pageHost, std::string token,
                                      cli::CommandRunner run) {
  // Held by both lambdas below, so the values last as long as either the refusals or the work
  // still needs them.
  auto page =
      std::make_shared<const PageValues>(std::move(pageHost), std::move(token), std::move(run));
  // The runner waits for the gateway: admitted requests get threads of their own, refusals
  // cost none.
  http::Application work = http::blockingApplication(
      [page](http::Request &request) { return admitted(*page, request); },
      [](std::string_view what) {
        reportLine("The settings page failed a request: " + std::string(what));
      });
  return [page, work = std::move(work)](http::Request request, http::Respond respond) {
    // A refusal is answered on the server's own thread and must return here, or the request would
    // be worked and answered a second time.
    if (const http::Response *refusal = refusalOf(*page, request)) {
      respond(*refusal);
      return;
    }
    work(std::move(request), std::move(respond));
  };
}

http::ServerOptions settingsServerOptions(SharedRunLook look) {
  http::ServerOptions options;
  options.headerLimit = 16 * 1024;
  options.bodyLimit = settingsBodyLimit;
  options.readTimeout = std::chrono::seconds(30);
  options.idleTimeout = std::chrono::seconds(60);
  // Two threads are enough for reading requests and refusing them, since commands are waited for
  // on other threads.
  options.threads = 2;
  options.report = reportLine;
  options.peerPolicy = pagePeerPolicy(std::move(look));
  return options;
}

void serveSettingsPage(http::HttpServer &server) { server.run(); }

std::expected<SettingsPage, std::string> runSettingsPage(cli::CommandRunner run,
                                                         SharedRunLook look) {
  // The application needs the port, which the listener has once it is open; no request is
  // handled before the server runs, and the application is in place by then.
  auto application = std::make_shared<http::Application>();
  // Port 0 lets the system pick a free port, read back below to build the host that requests must
  // name.
  auto opened = http::HttpServer::onTcp(
      "127.0.0.1", 0,
      [application](http::Request request, http::Respond respond) {
        (*application)(std::move(request), std::move(respond));
      },
      settingsServerOptions(std::move(look)));
  if (!opened)
    return std::unexpected("The settings page cannot be opened: " + opened.error());
  // Shared by `serve` and `stop`, so the server lives while either is kept. Its handler holds the
  // application, which does not hold the server, so there is no cycle.
  std::shared_ptr<http::HttpServer> server(std::move(*opened));
  auto token = person::randomToken();
  if (!token)
    return std::unexpected("The settings page cannot be opened: " +
                           llm::describeIoFailure(token.error()));
  const std::string host = pageHost(server->port());
  // The address must be built before the next statement moves the token into the application.
  const std::string address = pageAddress(host, *token);
  *application = settingsApplication(host, std::move(*token), std::move(run));
  return SettingsPage{
      [address](const std::vector<llm::Power> &powers) { return pageAddressFor(address, powers); },
      [server] { serveSettingsPage(*server); },
      [server] { server->stop(); },
  };
}

cli::CommandResult openSettingsPage(const cli::CommandRunner &run, SharedRunLook look) {
  auto page = runSettingsPage(run, std::move(look));
  if (!page)
    return std::unexpected(page.error());
  // The browser may come before `serve` has started: the listener is already open, so its
  // connection waits. The order cannot be turned round, as `serve` holds this thread while the
  // page is served.
  person::openInBrowser(page->addressFor({}));
  page->serve();
  return std::string();
}

} // namespace gateway::settings
