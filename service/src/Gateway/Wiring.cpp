#include "Gateway/Wiring.hpp"

#include "Llm/Backend.hpp"
#include "Llm/LiveCarriers.hpp"

#include <limits>
#include <utility>

namespace gateway::cli {

const llm::LlmCarriers &defaultCarriers() {
  static const llm::LlmCarriers carriers = llm::servingCarriers();
  return carriers;
}

std::int64_t discoveryTimeLimit(const Duration &discoveryTimeout) {
  constexpr std::int64_t perSecond = 1'000'000'000'000;
  if (discoveryTimeout.isNegative())
    return 0;
  const std::optional<std::int64_t> picoseconds = discoveryTimeout.picoseconds();
  if (!picoseconds)
    return std::numeric_limits<std::int64_t>::max();
  return *picoseconds / perSecond + (*picoseconds % perSecond != 0 ? 1 : 0);
}

llm::LlmCarriers discoveryCarriersFor(const Limits &limits) {
  return llm::discoveryCarriers(discoveryTimeLimit(limits.discoveryTimeout));
}

std::filesystem::path workplaceDir(const std::filesystem::path &cache, const Workplace &place) {
  return cache / workplaceFolder(place);
}

SiteModels listSiteModels(std::filesystem::path cache) {
  return [cache = std::move(cache)](const Origin &site, const BackendSpec &backend) {
    return llm::backendModels(defaultCarriers(), workplaceDir(cache, SitePlace{site}).string(),
                              backend.specKind);
  };
}

ProviderMaker makeProvider(std::filesystem::path cache, std::filesystem::path home) {
  return [cache = std::move(cache), home = std::move(home)](const Workplace &place,
                                                            const ServedBackend &served) {
    const llm::Dirs dirs{workplaceDir(cache, place).string(), home.string()};
    return [dirs, kind = served.servedSpec.specKind,
            profile = served.servedProfile](const std::string &model) {
      return llm::backendProvider(defaultCarriers(), dirs, kind, profile, model);
    };
  };
}

} // namespace gateway::cli
