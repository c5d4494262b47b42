/*
 * Builds the carriers through which backends are reached, out of the configuration, the gateway's
 * folders and an enclosure for program runs. A run's scope (its powers, folders and the
 * credentials to keep from it) is made for one workplace and one backend, and becomes a program
 * carrier laid over a copy of shared default carriers. The model lister and the provider maker are
 * closures that keep the folders and build that scope when called, so both ask for the credentials
 * at that moment and not when the gateway is wired.
 */
#include "Gateway/Wiring.hpp"

#include "Llm/Backend.hpp"
#include "Llm/Credential.hpp"
#include "Llm/LiveCarriers.hpp"
#include "Llm/Process.hpp"
#include "Program/Enclosure.hpp"

#include <iostream>
#include <limits>
#include <utility>
#include <variant>

namespace gateway::cli {

// Made once, on the first call, and shared from then on; initialising a function's static is
// thread-safe. A caller that needs different carriers changes a copy, as `scopedCarriers` does.
const llm::LlmCarriers &defaultCarriers() {
  static const llm::LlmCarriers carriers = llm::servingCarriers();
  return carriers;
}

// Whole seconds, rounded up, so that a short positive timeout does not become zero: 1.5 s is
// 1'500'000'000'000 picoseconds and gives 1 + 1 = 2. A negative timeout gives 0, and one without a
// picosecond count gives the largest limit.
std::int64_t discoveryTimeLimit(const Duration &discoveryTimeout) {
  constexpr std::int64_t perSecond = 1'000'000'000'000;
  if (discoveryTimeout.isNegative())
    return 0;
  const std::optional<std::int64_t> picoseconds = discoveryTimeout.picoseconds();
  if (!picoseconds)
    return std::numeric_limits<std::int64_t>::max();
  // Rounding by the remainder avoids adding to the picoseconds first, which could overflow near
  // the top of the range.
  return *picoseconds / perSecond + (*picoseconds % perSecond != 0 ? 1 : 0);
}

llm::LlmCarriers discoveryCarriersFor(const Limits &limits,
                                      std::shared_ptr<llm::RunEncloser> enclosure,
                                      llm::RunCredentials credentials) {
  return llm::discoveryCarriers(discoveryTimeLimit(limits.discoveryTimeout), std::move(enclosure),
                                std::move(credentials));
}

std::filesystem::path workplaceDir(const std::filesystem::path &cache, const Workplace &place) {
  return cache / workplaceFolder(place);
}

std::filesystem::path keptAgentDir(const std::filesystem::path &state, const Workplace &place,
                                   const BackendLabel &label) {
  // Without this, an empty state folder would give the relative path "agents/...", which depends
  // on the working directory.
  if (state.empty())
    return {};
  return state / "agents" / workplaceFolder(place) / ("backend-" + escapeOrigin(label.text));
}

// Gathers where the keys lie, not the keys: names of environment variables and absolute paths of
// files, from server backends and server probes alike. Other kinds add nothing, and a key named
// twice is listed twice.
llm::RunCredentials runsCredentials(const Config &config) {
  std::vector<std::string> names, files;
  const auto take = [&](const std::optional<llm::CredentialRef> &ref) {
    // An absent reference yields a null pointer here and below, so it adds nothing.
    if (const auto *env = ref ? std::get_if<llm::FromEnv>(&*ref) : nullptr)
      names.push_back(env->name);
    // The file as the credential's reading opens it.
    if (const auto *file = ref ? std::get_if<llm::FromFile>(&*ref) : nullptr)
      if (const auto path = llm::expandHomePath(file->path); path && !path->empty()) {
        std::error_code ec;
        // A relative path is taken from the gateway's own working directory; normalising is
        // textual, so symbolic links stay unresolved.
        if (auto absolute = std::filesystem::absolute(*path, ec); !ec)
          files.push_back(absolute.lexically_normal().string());
      }
  };
  for (const BackendSpec &backend : config.cfgBackends)
    if (const auto *server = std::get_if<llm::ServerBackend>(&backend.specKind))
      take(server->endpoint.endpointCredential);
  for (const auto &[name, probe] : config.cfgDiscovery.configProbes)
    if (const auto *server = std::get_if<llm::ProbeServer>(&probe))
      take(server->server.serverCredential);
  return llm::RunCredentials{std::move(names), std::move(files)};
}

namespace {

// What a run leaves behind is told on the gateway's standard error.
void reportOnStderr(const std::string &line) {
  std::cerr << line << '\n';
  std::cerr.flush();
}

} // namespace

// Only the program carrier is replaced; the others stay as the defaults have them.
llm::LlmCarriers scopedCarriers(llm::RunScope scope, std::shared_ptr<llm::RunEncloser> enclosure) {
  llm::LlmCarriers carriers = defaultCarriers();
  carriers.carryProgram = llm::scopedProgramCarrier(llm::defaultProgramSeconds, std::move(scope),
                                                    std::move(enclosure), reportOnStderr);
  return carriers;
}

namespace {

// The scope of a backend's runs for a workplace: none for a server, which runs nothing.
llm::RunScope runScope(const std::filesystem::path &work, const std::filesystem::path &home,
                       const std::filesystem::path &state, const Workplace &place,
                       const BackendSpec &spec, std::vector<llm::Power> powers,
                       const CredentialsNow &credentials) {
  // The agent and its state folder start empty and are filled in only for a command-line backend.
  llm::RunScope scope{std::move(powers), home.string(), work.string(), std::nullopt, ""};
  if (const auto *cli = std::get_if<llm::CliBackend>(&spec.specKind)) {
    scope.agent = cli->cli;
    scope.stateFolder = keptAgentDir(state, place, spec.specLabel).string();
  }
  // The callback is optional; without one the scope keeps its default credentials.
  if (credentials)
    scope.credentials = credentials();
  return scope;
}

} // namespace

SiteModels listSiteModels(std::filesystem::path cache, std::filesystem::path home,
                          std::filesystem::path state, std::shared_ptr<llm::RunEncloser> enclosure,
                          CredentialsNow credentials) {
  return [cache = std::move(cache), home = std::move(home), state = std::move(state),
          enclosure = std::move(enclosure),
          credentials = std::move(credentials)](const Origin &site, const BackendSpec &backend) {
    const Workplace place = SitePlace{site};
    const std::filesystem::path work = workplaceDir(cache, place);
    // Listing models is given no powers, whatever a profile would grant.
    return llm::backendModels(
        scopedCarriers(runScope(work, home, state, place, backend, {}, credentials), enclosure),
        work.string(), backend.specKind);
  };
}

ProviderMaker makeProvider(std::filesystem::path cache, std::filesystem::path home,
                           std::filesystem::path state, std::shared_ptr<llm::RunEncloser> enclosure,
                           CredentialsNow credentials) {
  return [cache = std::move(cache), home = std::move(home), state = std::move(state),
          enclosure = std::move(enclosure), credentials = std::move(credentials)](
             const Workplace &place, const ServedBackend &served) {
    const std::filesystem::path work = workplaceDir(cache, place);
    const llm::Dirs dirs{work.string(), home.string()};
    // The keys of the configuration in force now are kept from the runs.
    auto carriers = scopedCarriers(runScope(work, home, state, place, served.servedSpec,
                                            served.servedProfile.profilePower, credentials),
                                   enclosure);
    // The carriers are settled by now, so every model asked of this one closure shares the same
    // scope and credentials; newer credentials need another call of the outer maker.
    return [dirs, carriers = std::move(carriers), kind = served.servedSpec.specKind,
            profile = served.servedProfile](const std::string &model) {
      return llm::backendProvider(carriers, dirs, kind, profile, model);
    };
  };
}

} // namespace gateway::cli
