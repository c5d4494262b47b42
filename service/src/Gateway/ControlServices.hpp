#pragma once

// The views and runs the control API answers with on this machine: the permissions view, the
// explanation of a recorded request, screening a test conversation and its reading, and
// looking for backends. A serving gateway and the command line's in-process run build the
// same services from the cache and home folders.

#include "Gateway/Config/Limits.hpp"
#include "Gateway/Config/Shape.hpp"
#include "Gateway/ControlApp.hpp"
#include "Gateway/Report.hpp"
#include "Program/RunScope.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace llm {
class RunEncloser;
}

namespace gateway {

// The folder under the cache folder where discovery's probes run: no site's (theirs begin
// "origin-") and not screening's.
inline constexpr std::string_view discoveryFolder = "discovery";

// One discovery run: the configuration's "discovery" section laid over the built-in probes
// (its problem, before anything is looked at or made), then the cache folder and its
// discovery folder made, every probe looked at once under the limits' discovery time in that
// folder, and one entry per probe in the run's order, those whose offer a configured backend
// already bears present. Failing to make either folder is a problem too.
[[nodiscard]] std::expected<std::vector<DiscoveryEntry>, std::string>
runDiscovery(const std::filesystem::path &cache, const Limits &limits, const Config &config,
             std::shared_ptr<llm::RunEncloser> enclosure = {});

// Every service: backends asked for screening work in the "screening" folder under `cache`,
// agents with `home` as their home; discovery runs in its folder under `cache`. Agents' runs are
// enclosed as `enclosure` encloses runs (none: not enclosed), and a screener's runs are kept from
// the credentials that `credentials` reads (Gateway/Wiring.hpp).
ControlServices controlServices(const std::filesystem::path &cache,
                                const std::filesystem::path &home,
                                const std::filesystem::path &state = {},
                                std::shared_ptr<llm::RunEncloser> enclosure = {},
                                std::function<llm::RunCredentials()> credentials = {});

} // namespace gateway
