#pragma once

// Screening a page's conversation as the gateway does before it rules on it: the screeners
// that the scope's policy and the grant's policy read, cheap pattern screeners first, then
// model screeners, then the names the configuration lacks, with the findings judged before
// each stage so that a block found early spares the later stages. Every screener runs on a
// thread of its own under its time limit and a catch-all, so no screener makes the screening
// fail. Aliases: screenWithGateway, when the state and the provider are the gateway's.

#include "Gateway/Cli/Wiring.hpp"
#include "Gateway/Config/Shape.hpp"
#include "Gateway/Decider/State.hpp"
#include "Gateway/Policy.hpp"
#include "Llm.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gateway {

// The stages of one screening: the configured pattern screeners (when any), the configured
// model screeners (when any), then the unconfigured names (always, even when empty); each in
// name order.
std::vector<std::vector<std::string>> screeningStages(const ScreenerMap &screeners,
                                                      const std::vector<std::string> &names);

// The findings of the conversation under the scope and the grant's policy of `config`. The
// limits are those of `snapshot`, the runner's state when screening starts; model screeners
// ask their backend through `provider` in the screening place. Records nothing.
Findings screenRequest(const State &snapshot, const cli::ProviderMaker &provider,
                       const Config &config, const ScopeName &scope,
                       const std::optional<std::string> &policy,
                       const std::vector<llm::Message> &conversation);

} // namespace gateway
