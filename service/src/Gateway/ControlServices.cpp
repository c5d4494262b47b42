/*
 * Fills the table of functions that the control routes call for permissions, explanations,
 * screening, readings and discovery. The functions for permissions, explanations and readings work
 * from their arguments alone, while screening keeps a backend maker and discovery keeps the cache
 * path and the enclosure. Each function gets its state, limits or configuration from the caller at
 * every call, so a reload needs no new table.
 */
#include "Gateway/ControlServices.hpp"

#include "Gateway/Explain.hpp"
#include "Gateway/LayoutFolders.hpp"
#include "Gateway/Permissions.hpp"
#include "Gateway/Screening.hpp"
#include "Gateway/Wiring.hpp"
#include "Llm/Discover/Catalogue.hpp"
#include "Llm/Discover/Observe.hpp"
#include "Support/IoFailure.hpp"

#include <system_error>
#include <utility>

namespace gateway {

std::expected<std::vector<DiscoveryEntry>, std::string>
runDiscovery(const std::filesystem::path &cache, const Limits &limits, const Config &config,
             std::shared_ptr<llm::RunEncloser> enclosure) {
  auto discovery = llm::effectiveDiscovery(llm::catalogue(), config.cfgDiscovery);
  // Settled before the folders are made, so settings that do not work out leave nothing on disk.
  if (!discovery)
    return std::unexpected(std::move(discovery.error()));
  // Owner-only, as serve makes it: the agents' working folders under it hold what sites sent.
  // The probes work in a folder of their own there, so that a run of theirs sees no site's.
  const std::filesystem::path work = cache / discoveryFolder;
  // The cache comes first because the work folder lies inside it. The first failure ends the run
  // before any probe starts.
  for (const std::filesystem::path &folder : {cache, work})
    if (auto made = makePrivateFolder(folder); !made)
      return std::unexpected("Cannot make the folder " + folder.string() + ": " +
                             llm::describeIoFailure(made.error()));
  const auto findings = llm::discoverTogether(
      cli::discoveryCarriersFor(limits, std::move(enclosure), cli::runsCredentials(config)),
      work.string(), *discovery);
  return configDiscoveryReport(config, findings);
}

// The parameter state is a path here; inside the functions below that take a State, the same name
// means that argument.
ControlServices controlServices(const std::filesystem::path &cache,
                                const std::filesystem::path &home,
                                const std::filesystem::path &state,
                                std::shared_ptr<llm::RunEncloser> enclosure,
                                std::function<llm::RunCredentials()> credentials) {
  ControlServices services;
  services.permissions =
      [](const UtcTime &now, const State &state,
         const PermissionsHistory &history) -> std::expected<llm::Json, std::string> {
    return permissionsToJson(buildPermissions(now, state, history));
  };
  services.explain =
      [](const Ref &ref, const State &,
         const HistoryStream &history) -> std::expected<std::optional<llm::Json>, std::string> {
    RequestSearch search(ref, true);
    // Every line is read, also after the request is found: a history that does not read is
    // answered as such, wherever its bad line stands.
    auto read = history([&](Event &&event, LineOffset) {
      (void)search.take(event);
      return true;
    });
    // Tested before the explanation is asked for, so a request found ahead of a bad line is not
    // explained from a partial history.
    if (!read)
      return std::unexpected(std::move(read.error()));
    auto explanation = search.explanation();
    // This is a success with an empty value, not an error, and the route answers it with 404
    // instead of 500.
    if (!explanation)
      return std::nullopt;
    return explanationObject(*explanation);
  };
  // The maker is built once, when the table is filled, and not per screening. The enclosure is
  // copied into it because discovery below needs it too; the credentials are moved, as this is
  // their last use.
  services.screen =
      [maker =
           BackendMaker(cli::makeProvider(cache, home, state, enclosure, std::move(credentials)))](
          const State &state, const Config &config, const ScopeName &scope,
          const std::optional<std::string> &policy, const std::vector<llm::Message> &messages) {
        return screenRequest(state, maker, config, scope, policy, messages);
      };
  services.reading = [](const State &state, const ScopeName &scope,
                        const std::optional<std::string> &policy, const Findings &findings) {
    return readingToJson(buildReading(state, scope, policy, findings));
  };
  // The path and the enclosure are captured by value, since the function is called after the
  // references given to controlServices may have ended. Its credentials come from the
  // configuration of each call, not from the function handed in.
  services.discover = [cache, enclosure](const Limits &limits, const Config &config) {
    return runDiscovery(cache, limits, config, enclosure);
  };
  return services;
}

} // namespace gateway
