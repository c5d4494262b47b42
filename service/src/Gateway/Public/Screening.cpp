/*
 * Screens a conversation stage by stage and gathers what the screeners found. The names in force
 * for the scope and policy are split into stages, and the screeners of one stage run concurrently.
 * Their outcomes are merged into the findings so far, which are judged again before the next stage
 * starts. A screener that cannot be set up yields an error outcome, so it still counts in the
 * findings.
 */
#include "Gateway/Public/Screening.hpp"

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Config/Limits.hpp"
#include "Gateway/Config/Policies.hpp"
#include "Gateway/Decider/Step.hpp"
#include "Gateway/Screen.hpp"

#include <functional>
#include <utility>

namespace gateway {

std::vector<std::vector<std::string>> screeningStages(const ScreenerMap &screeners,
                                                      const std::vector<std::string> &names) {
  ScreenerGroups groups = screenerGroups(screeners, names);
  std::vector<std::vector<std::string>> stages;
  if (!groups.patterns.empty())
    stages.push_back(std::move(groups.patterns));
  if (!groups.models.empty())
    stages.push_back(std::move(groups.models));
  stages.push_back(std::move(groups.unknown));
  return stages;
}

namespace {

ScreenOutcome notBuilt() { return ScreenError{std::string(notBuiltKind)}; }

ScreenOutcome runScreener(const std::string &name, const Limits &limits,
                          const cli::ProviderMaker &provider, const Config &config,
                          const std::vector<llm::Message> &conversation) {
  // A name without a configured screener ends here as an error outcome; this is how the last
  // stage's names get theirs.
  const auto found = config.cfgScreeners.find(name);
  if (found == config.cfgScreeners.end())
    return notBuilt();
  if (const auto *patterns = std::get_if<PatternsSpec>(&found->second))
    return timeLimited(patternsScreenerWait(limits), patternsScreener(patterns->patterns),
                       conversation);
  const auto &spec = std::get<ModelSpec>(found->second);
  auto served = serveBackend(config.cfgBackends, spec.specBackend);
  if (!served)
    return notBuilt();
  // The model is made inside the time limit: making it may fail or take its time too.
  Screener screener = [limit = modelScreenerLimit(spec, limits), categories = spec.specCategories,
                       model = spec.specModel, served = std::move(*served),
                       provider](const std::vector<llm::Message> &messages, std::stop_token stop) {
    // The stop token goes to the conversation's screening only; the ask itself does not see it.
    const ScreenAsk ask = askIgnoringStop(provider(ScreeningPlace{}, served)(model));
    return screenConversation(limit, ask, categories, messages, std::move(stop));
  };
  return timeLimited(modelScreenerWait(spec, limits), std::move(screener), conversation);
}

} // namespace

Findings screenRequest(const State &snapshot, const cli::ProviderMaker &provider,
                       const Config &config, const ScopeName &scope,
                       const std::optional<std::string> &policy,
                       const std::vector<llm::Message> &conversation) {
  // The limits come from the snapshot's configuration, while screeners and backends come from
  // `config`; without a snapshot configuration the defaults apply alone.
  const Limits limits = effectiveLimits(
      snapshot.stDefaults, snapshot.stConfig ? snapshot.stConfig->cfgLimits : emptyPartialLimits);
  Findings found;
  for (const auto &stage :
       screeningStages(config.cfgScreeners, screenersInForce(config, scope, policy))) {
    // With patterns and models configured there are three stages: a flag after the first leaves
    // the other two unrun, and their names absent from the findings.
    if (judgeFindings(config, scope, policy, found) == Ruling::Flagged)
      break;
    std::vector<std::function<NamedOutcome()>> actions;
    actions.reserve(stage.size());
    for (const std::string &name : stage)
      actions.emplace_back([&, name] {
        return NamedOutcome{name, runScreener(name, limits, provider, config, conversation)};
      });
    const std::vector<NamedOutcome> outcomes = cli::runConcurrently(actions);
    found = combineFindings(found, outcomeFindings(outcomes));
  }
  return found;
}

} // namespace gateway
