#include "Llm/Discover/Discovery.hpp"

namespace llm {

Json discoveryConfigToJson(const DiscoveryConfig &config) {
  JsonObject obj;
  if (!config.configChecks.empty())
    obj.emplace("checks", checksToJson(config.configChecks));
  if (!config.configProbes.empty()) {
    JsonObject probes;
    for (const auto &[name, probe] : config.configProbes)
      probes.emplace(name, probeToJson(probe));
    obj.emplace("probes", Json(std::move(probes)));
  }
  if (!config.configDisable.empty()) {
    JsonArray names;
    for (const auto &name : config.configDisable)
      names.emplace_back(name);
    obj.emplace("disable", Json(std::move(names)));
  }
  return Json(std::move(obj));
}

} // namespace llm
