#pragma once

// How the running gateway reaches its backends, for the public API, screening, the control
// services and the command line alike: the one record of carriers that every site, screening
// and model listing runs on, the discovery run's own carriers, the working folder of each
// workplace under the cache folder, the model lister and the provider maker, and running a list
// of actions all at once. Its names stay in `gateway::cli`, where their callers know them.

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Config/Limits.hpp"
#include "Gateway/Config/Shape.hpp"
#include "Gateway/Duration.hpp"
#include "Gateway/Origin.hpp"
#include "Llm.hpp"
#include "Llm/Carriers.hpp"
#include "Llm/Http.hpp"
#include "Program/RunRequest.hpp"
#include "Support/RunTogether.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gateway::cli {

// The carriers of every backend asked for a site, for screening or for a model listing:
// 600 seconds for an answer and for a program run, built once for the program.
const llm::LlmCarriers &defaultCarriers();

// The discovery time rounded up to whole seconds: 5 stays 5, 2.5 gives 3, 0.001 gives 1.
// Nothing below zero; a time beyond 64 bits of picoseconds gives the most seconds there are.
std::int64_t discoveryTimeLimit(const Duration &discoveryTimeout);

// One discovery run's carriers: the rounded time for HTTP and programs, no redirects, bodies
// of at most 1048576 bytes; its runs are kept from `credentials`.
llm::LlmCarriers discoveryCarriersFor(const Limits &limits,
                                      std::shared_ptr<llm::RunEncloser> enclosure = {},
                                      llm::RunCredentials credentials = {});

// The cache folder joined with the workplace's one folder name ("origin-" and the escaped
// origin, or "screening"). Nothing is made on disk.
std::filesystem::path workplaceDir(const std::filesystem::path &cache, const Workplace &place);

// The folder under the state folder where an agent's own state is kept for one workplace and
// backend: "agents", the workplace's folder name, "backend-" and the escaped label. None without
// a state folder.
std::filesystem::path keptAgentDir(const std::filesystem::path &state, const Workplace &place,
                                   const BackendLabel &label);

// The variables and files that the configuration's backends take their keys from, so that no run
// is given another backend's key.
llm::RunCredentials runsCredentials(const Config &config);

// The credentials of the configuration in force, read as each question's runs are asked for;
// none: no run is kept from any.
using CredentialsNow = std::function<llm::RunCredentials()>;

// The carriers of one run's backend: those of every backend, with the agent's runs asked for in
// the scope that its grant gives, enclosed as `enclosure` encloses runs (none: not enclosed).
llm::LlmCarriers scopedCarriers(llm::RunScope scope,
                                std::shared_ptr<llm::RunEncloser> enclosure = {});

// The models a configured backend offers, asked for one site in that site's folder, with no
// powers.
using SiteModels =
    std::function<llm::ModelsOutcome(const Origin &site, const BackendSpec &backend)>;
SiteModels listSiteModels(std::filesystem::path cache, std::filesystem::path home = {},
                          std::filesystem::path state = {},
                          std::shared_ptr<llm::RunEncloser> enclosure = {},
                          CredentialsNow credentials = {});

// The runnable provider of a served backend for a workplace, by model name: an agent's runs
// reach what its profile grants, with its state kept under `state`.
using ProviderMaker = std::function<std::function<llm::Model(const std::string &model)>(
    const Workplace &place, const ServedBackend &served)>;
ProviderMaker makeProvider(std::filesystem::path cache, std::filesystem::path home,
                           std::filesystem::path state = {},
                           std::shared_ptr<llm::RunEncloser> enclosure = {},
                           CredentialsNow credentials = {});

// Runs every action at once, one thread each (`llm::runTogether`), and gives their values in the
// list's order once all have ended. Threads cannot be cancelled, so when one throws the others
// are waited for and the first exception in the list's order is thrown again.
template <class T> std::vector<T> runConcurrently(const std::vector<std::function<T()>> &actions) {
  return llm::runTogether(std::vector<std::function<T()>>(actions));
}

} // namespace gateway::cli
