#include "Gateway/PublicApp.hpp"

#include "Gateway/PeerCheck.hpp"
#include "Gateway/Public/Core.hpp"
#include "Gateway/Public/Routes.hpp"
#include "Gateway/Public/Threads.hpp"
#include "Gateway/Random.hpp"
#include "Gateway/Server.hpp"
#include "Posix/DescriptorLimit.hpp"
#include "Support/Memory.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

namespace gateway {

PublicServices publicServices(const std::filesystem::path &cache, const std::filesystem::path &home,
                              const std::filesystem::path &state,
                              std::shared_ptr<llm::RunEncloser> enclosure,
                              std::function<llm::RunCredentials()> credentials) {
  PublicServices services{cli::listSiteModels(cache, home, state, enclosure, credentials),
                          cli::makeProvider(cache, home, state, enclosure, credentials),
                          systemReferenceBytes,
                          {},
                          cli::defaultCarriers().carryCredential,
                          llm::endpointAsk,
                          llm::endpointListing};
  return services;
}

ReferenceBytes systemReferenceBytes() {
  // The system's random bytes taken a few hundred at a time: one system call for many questions.
  thread_local std::array<std::uint8_t, 256> pool{};
  thread_local std::size_t used = pool.size();
  static_assert(std::tuple_size_v<decltype(pool)> % std::tuple_size_v<ReferenceBytes> == 0);
  if (used == pool.size()) {
    if (auto filled = fillRandom(pool); !filled)
      throw std::runtime_error(llm::describeIoFailure(filled.error()));
    used = 0;
  }
  ReferenceBytes bytes{};
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), bytes.size(), bytes.begin());
  used += bytes.size();
  return bytes;
}

ConnectionBounds publicConnectionBounds(std::size_t descriptorLimit) {
  const std::size_t limit = std::min<std::size_t>(descriptorLimit, std::size_t{1} << 20);
  const std::size_t own = 64 + limit / 8;
  const std::size_t total = std::max<std::size_t>(4, limit > own ? (limit - own) / 2 : 0);
  return ConnectionBounds{total, std::max<std::size_t>(2, total / 4)};
}

std::expected<std::unique_ptr<http::HttpServer>, std::string>
openPublicServer(PublicServices services, Machine &machine, std::uint16_t port,
                 SharedRunLook look) {
  if (!services.referenceBytes)
    services.referenceBytes = systemReferenceBytes;
  // The workers start with the first server, so that its idle thread count holds them already.
  (void)pub::questionWorkers();
  (void)pub::letGoWorker();
  llm::setLetGoElsewhere(pub::letGoOnWorker);
  const auto readTimeout = services.readTimeout;
  auto core = std::make_shared<pub::Core>(std::move(services), machine);
  auto lifetime = std::make_shared<pub::Lifetime>(core);
  http::ServerOptions options;
  options.peerPolicy = pagePeerPolicy(std::move(look));
  if (readTimeout)
    options.readTimeout = *readTimeout;
  // Below the descriptor limit, with room kept for serve's own and a share for each site: what
  // is over either is refused at once, and a body slower than the floor rate ends.
  const ConnectionBounds bounds = publicConnectionBounds(llm::descriptorLimit());
  options.maxConnections = bounds.total;
  options.maxPeerConnections = bounds.perSite;
  // The largest body a route reads: a question's, or an access request's when that is more.
  options.bodyLimitNow = [&machine] {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(server::effectiveMaxBody(*machine.readState()),
                               static_cast<std::int64_t>(server::accessBodyLimit)));
  };
  // Requests run on the server's loops and never block them; a request stays on its
  // connection's loop from its first byte to its answer.
  options.threads = pub::publicLoopCount();
  options.onStop = [core] {
    core->services.stopWaits.request_stop();
    core->closeClients();
  };
  // A question is let in only while what it will cost fits in the memory at hand; a page reads
  // the refusal as it reads the others.
  options.bodyBudget = core->services.memory;
  options.ownAnswerHeaders = [core](const http::Request &head) {
    return pub::ownAnswerHeaders(*core, head);
  };
  // A large answer's page body is let go on a worker, not on the loop that wrote it.
  options.letGoOfLargeBody = [](std::string body) { llm::letGoElsewhere(std::move(body)); };
  auto server = http::HttpServer::onTcp(
      std::string(server::loopbackHost), port,
      http::Awaited{[core, lifetime](http::Request request, http::Respond respond) {
        return pub::serveRequest(core, std::move(request), std::move(respond));
      }},
      std::move(options));
  if (!server)
    return std::unexpected(std::move(server.error()));
  core->port = (*server)->port();
  return server;
}

} // namespace gateway
