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

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gateway::cli {

// The carriers of every backend asked for a site, for screening or for a model listing:
// 600 seconds for an answer and for a program run, built once for the program.
const llm::LlmCarriers &defaultCarriers();

// The discovery time rounded up to whole seconds: 5 stays 5, 2.5 gives 3, 0.001 gives 1.
// Nothing below zero; a time beyond 64 bits of picoseconds gives the most seconds there are.
std::int64_t discoveryTimeLimit(const Duration &discoveryTimeout);

// One discovery run's carriers: the rounded time for HTTP and programs, no redirects, bodies
// of at most 1048576 bytes.
llm::LlmCarriers discoveryCarriersFor(const Limits &limits);

// The cache folder joined with the workplace's one folder name ("origin-" and the escaped
// origin, or "screening"). Nothing is made on disk.
std::filesystem::path workplaceDir(const std::filesystem::path &cache, const Workplace &place);

// The models a configured backend offers, asked for one site in that site's folder.
using SiteModels =
    std::function<llm::ModelsOutcome(const Origin &site, const BackendSpec &backend)>;
SiteModels listSiteModels(std::filesystem::path cache);

// The runnable provider of a served backend for a workplace, by model name.
using ProviderMaker = std::function<std::function<llm::Model(const std::string &model)>(
    const Workplace &place, const ServedBackend &served)>;
ProviderMaker makeProvider(std::filesystem::path cache, std::filesystem::path home);

// Runs every action at once, one thread each, and gives their values in the list's order
// once all have ended. Threads cannot be cancelled, so when one throws the others are waited
// for and the first exception to happen is thrown again.
template <class T> std::vector<T> runConcurrently(const std::vector<std::function<T()>> &actions) {
  std::vector<std::optional<T>> values(actions.size());
  std::exception_ptr first;
  std::mutex firstLock;
  {
    std::vector<std::jthread> threads;
    threads.reserve(actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          values[i].emplace(actions[i]());
        } catch (...) {
          const std::lock_guard lock(firstLock);
          if (!first)
            first = std::current_exception();
        }
      });
  }
  if (first)
    std::rethrow_exception(first);
  std::vector<T> results;
  results.reserve(values.size());
  for (auto &value : values)
    results.push_back(std::move(*value));
  return results;
}

} // namespace gateway::cli
