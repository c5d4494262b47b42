#pragma once

// What the public API is given besides the runner (`PublicServices`): how backends, screeners
// and model listings are reached, and where a question's reference bytes come from. Only the
// record of what is given; this machine's services and the server that takes them are
// PublicApp's, the stages that use them Public/'s.

#include "Gateway/Wiring.hpp"
#include "Llm/Carriers.hpp"
#include "Llm/Endpoint.hpp"
#include "Posix/MemoryBudget.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace gateway {

using ReferenceBytes = std::array<std::uint8_t, 4>;

// What the public API needs besides the runner: how backends, screeners and model listings
// are reached, and where random bytes come from.
struct PublicServices {
  // The models a configured backend offers, asked in the site's folder (an agent's).
  cli::SiteModels models;
  // The provider of a served backend in a workplace: a site's question in its own folder, a
  // model screener's in the screening folder (an agent's).
  cli::ProviderMaker provider;
  // The 4 bytes of a question's reference; the system's random source unless given.
  std::function<ReferenceBytes()> referenceBytes;
  // Requested, it ends every wait of the server's requests (see PublicApp.hpp).
  std::stop_source stopWaits;
  // A model server's key, from its reference; a command's is resolved on a thread of its own.
  llm::CredentialCarrier credential;
  // A model server's ask and its listing as the server's loop carries them, with the key
  // resolved. Unset: every such call goes through `provider` or `models` on a thread of its own.
  std::function<llm::EndpointAsk(const llm::ServerEndpoint &, const std::optional<llm::Secret> &,
                                 std::string_view model, const llm::Schema &,
                                 const std::vector<llm::Message> &)>
      loopAsk;
  std::function<llm::EndpointListing(const llm::ServerEndpoint &,
                                     const std::optional<llm::Secret> &)>
      loopList;
  // The agent runs under way at once, and likewise the credential commands; 0: as many as the
  // usable CPUs, at least 4. A site with none under way may start one beyond it, up to four
  // times as many in all.
  std::size_t agentRuns = 0;
  // How long a request's head, and each wait of its body for its next bytes, may take; unset:
  // the server's own.
  std::optional<std::chrono::milliseconds> readTimeout = std::nullopt;
  // The memory budget that the questions' bodies hold leases of; none: they are not counted.
  llm::MemoryBudget *memory = nullptr;
};

} // namespace gateway
