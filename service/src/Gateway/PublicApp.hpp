#pragma once

// The public API of a serving gateway over its runner: pages ask for the backends on offer,
// their models and answers, and ask to be allowed backends. Every request is checked for its
// Host and Origin, recorded through the runner, screened and judged before it runs, and
// finished exactly once.
//
// Every request is a coroutine on its connection's loop: it waits for the runner, the person
// or a site's access request without holding a thread. A question's call to a model server
// that needs no credential is carried by that loop's own HTTP client; the blocking rest (its
// screeners, a command-line agent, a server with a credential) runs on a bounded pool of
// workers shared by the process; model listings have a small pool of their own, so slow
// backends never hold them up. The admission and the judgement of a question that no screener
// holds up are one job of the runner. A wait
// ends when its client closes the connection: a question that waited for the person then
// lapses and is declined, and a backend call in flight is asked to stop. Stopping the server
// (or requesting `stopWaits`) ends every wait the same way; the server's destruction returns
// once the work handed out is back. So destroy the server before stopping the runner.
//
// Aliases: Gateway = PublicServices with the runner; gwModels = models; gwProvider = provider;
// gatewayApplication = publicApplication; guardCannotRecord = serveRequest;
// refuseBadHost, refuseNoOrigin, refuseMalformedOrigin = refuseAttempt; judgeQuestion =
// screeningStep; askBackend = questionRunner; serveAccess = accessRoute; routeRequest =
// siteRoutes.

#include "Gateway/Cli/Wiring.hpp"
#include "Gateway/HttpServer.hpp"
#include "Gateway/Machine.hpp"
#include "Llm/Endpoint.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace gateway {

using ReferenceBytes = std::array<std::uint8_t, 4>;

// What the public API needs besides the runner: how backends, screeners and model listings
// are reached, and where random bytes come from.
struct PublicServices {
  // The models a configured backend offers, asked in the site's folder.
  cli::SiteModels models;
  // The provider of a served backend in a workplace: a site's question in its own folder, a
  // model screener's in the screening folder.
  cli::ProviderMaker provider;
  // The 4 bytes of a question's reference; the system's random source unless given.
  std::function<ReferenceBytes()> referenceBytes;
  // Requested, it ends every wait of the server's requests (see above).
  std::stop_source stopWaits;
  // A question's backend call that the server's loop carries itself, with no thread waiting for
  // it: the request and what its outcome comes to, when the served backend allows that (a
  // model server asked without a credential); none sends the call to a worker through
  // `provider`. Unset: every call goes to a worker.
  std::function<std::optional<llm::EndpointAsk>(const ServedBackend &, const std::string &model,
                                                const llm::Schema &,
                                                const std::vector<llm::Message> &)>
      loopAsk;
};

// The services of this machine: backends run in their workplace folders under the cache.
PublicServices publicServices(const std::filesystem::path &cache,
                              const std::filesystem::path &home);

// 4 bytes from the operating system's random source; a failure is thrown.
ReferenceBytes systemReferenceBytes();

// Opens the public API's listener on 127.0.0.1 at the port (0 takes a free one) with the
// application over the runner; the server is not yet run. The failure is the bind's sentence.
[[nodiscard]] std::expected<std::unique_ptr<http::HttpServer>, std::string>
openPublicServer(PublicServices services, Machine &machine, std::uint16_t port);

} // namespace gateway
