#pragma once

// The public API of a serving gateway over its runner: pages ask for the backends on offer,
// their models and answers, and ask to be allowed backends. Every request is checked for its
// Host and Origin, recorded through the runner, screened and judged before it runs, and
// finished exactly once.
//
// Every request is a coroutine on its connection's loop: it waits for the runner, the person
// or a site's access request without holding a thread. A call to a model server (a question's,
// a model screener's, a model listing), with a credential or without, is carried by that loop's
// own HTTP client, so no thread waits for it. A command-line agent's run (a question's, a
// listing's that runs a program, a screener's) waits for its program on the server's run
// threads, a bounded number at once shared fairly between sites, the rest waiting their turn in
// order; a site with no run under way starts one at once beyond the bound, up to a hard cap, as
// runs may take minutes. A listing that runs nothing (a fixed list) is answered on the loop. A
// credential command waits likewise in a lane of its own, never behind the agents' runs. The
// patterns screeners, which compute, run on a bounded pool of workers shared by the process,
// fairly between sites too, so one site's slow backend or pile of questions never holds up
// another's. The admission and the judgement of a question that no screener holds up are one
// job of the runner. A wait ends when its client closes the connection: a question that waited
// for the person then lapses and is declined, and a backend call in flight (its screeners'
// included) is asked to stop, a run still waiting its turn given up. Stopping the server
// (or requesting `stopWaits`) ends every wait the same way; the server's destruction returns
// once the work handed out is back. So destroy the server before stopping the runner.
//
// The way of a request is in Public/, one module a stage, for this library's own use: Routes
// (the routes and a question's exchange), Admission, Judgement (screening and judgement), Ask
// (asking the backend), ModelCall (a model's call on a loop), Record (the runner's commands and
// the request in flight), Threads (the pools and the hand-overs off the loops), Core (what
// they share) and Services (what the server is given, `PublicServices`).
//
// Aliases: Gateway = PublicServices with the runner; gwModels = models; gwProvider = provider;
// gatewayApplication = publicApplication; guardCannotRecord = serveRequest;
// refuseBadHost, refuseNoOrigin, refuseMalformedOrigin = refuseAttempt; judgeQuestion =
// screeningStep; askBackend = questionRunner; serveAccess = accessRoute; routeRequest =
// siteRoutes.

#include "Gateway/HttpServer.hpp"
#include "Gateway/Machine.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Public/Services.hpp"
#include "Program/RunScope.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace llm {
class RunEncloser;
}

namespace gateway {

// The services of this machine: backends run in their workplace folders under the cache.
// An agent's own state is kept under `state` (none when it is empty).
// Agents' runs are enclosed as `enclosure` encloses runs (none: not enclosed), and kept from the
// credentials that `credentials` reads for each question (Gateway/Wiring.hpp).
PublicServices publicServices(const std::filesystem::path &cache, const std::filesystem::path &home,
                              const std::filesystem::path &state = {},
                              std::shared_ptr<llm::RunEncloser> enclosure = {},
                              std::function<llm::RunCredentials()> credentials = {});

// 4 bytes from the operating system's random source; a failure is thrown.
ReferenceBytes systemReferenceBytes();

// The connections that pages hold at once under the descriptor limit: in all, and of one site.
// serve's own descriptors are kept back first (its history, its loops, the control socket and
// the pages, the runs' pipes), and the rest halved, as each question may hold a model server's
// connection beside its own; one site holds at most a quarter of that, so that a site's flood
// leaves the others three quarters.
struct ConnectionBounds {
  std::size_t total = 0, perSite = 0;
};
[[nodiscard]] ConnectionBounds publicConnectionBounds(std::size_t descriptorLimit);

// Opens the public API's listener on 127.0.0.1 at the port (0 takes a free one) with the
// application over the runner; the server is not yet run. The failure is the bind's sentence.
// Its peers are told with `look`.
[[nodiscard]] std::expected<std::unique_ptr<http::HttpServer>, std::string>
openPublicServer(PublicServices services, Machine &machine, std::uint16_t port,
                 SharedRunLook look = runsOwnLook());

} // namespace gateway
