/*
 * Runs a conversation through the configured screeners stage by stage and combines their outcomes
 * into findings. `screenRequest` gets the stages, judges the findings so far before each one and
 * hands its names to `runStage`, which calls `runScreener` for each name. That one looks up the
 * screener's specification and runs it under a time limit. A name without a specification, a model
 * without a served backend and a thrown exception all become failed outcomes, so every name of a
 * stage that runs has its entry.
 */
#include "Gateway/Screening.hpp"

#include "Gateway/Config/Policies.hpp"
#include "Gateway/Decider/Step.hpp"
#include "Gateway/Screen.hpp"
#include "Gateway/Wiring.hpp"
#include "Posix/ThreadStop.hpp"
#include "Support/Overloaded.hpp"

#include <span>
#include <utility>
#include <variant>

namespace gateway {

namespace {

ScreenError failed(std::string_view kind) { return ScreenError{std::string(kind)}; }

// The model asked with the screener's stop and the page's on its thread: a screener whose time
// has run out, or whose page has gone, has its backend call stopped, so it leaves no request (and
// no thread) behind. The page's stop is held by value: the ask may outlive the call that made it.
ScreenAsk askHeedingStop(llm::Model model, std::stop_token page) {
  return [model = std::move(model),
          page = std::move(page)](const llm::Schema &schema,
                                  const std::vector<llm::Message> &messages, std::stop_token stop) {
    // Both guards are made inside the lambda because they hold for the thread that asks, which
    // need not be the one that built the ask. They last until `modelAsk` has returned, so either
    // stop can end the call.
    const llm::StopOnThisThread pageGone(page);
    const llm::StopOnThisThread stopping(std::move(stop));
    return model.modelAsk(schema, messages);
  };
}

ScreenOutcome buildAndRun(const Limits &limits, const BackendMaker &maker, const Config &config,
                          const std::string &name, const std::vector<llm::Message> &conversation,
                          const std::stop_token &stop) {
  const auto spec = config.cfgScreeners.find(name);
  // The names of the Unknown stage end here: having no specification, each is reported as failed
  // instead of being left out of the findings.
  if (spec == config.cfgScreeners.end())
    return failed(notBuiltKind);
  return std::visit(
      llm::overloaded{[&](const PatternsSpec &patterns) {
                        return timeLimited(patternsScreenerWait(limits),
                                           patternsScreener(patterns.patterns), conversation);
                      },
                      [&](const ModelSpec &model) -> ScreenOutcome {
                        const auto served = serveBackend(config.cfgBackends, model.specBackend);
                        if (!served)
                          return failed(notBuiltKind);
                        // The maker runs before `timeLimited` is entered, so the time it takes is
                        // not counted, and what it throws is caught by `runScreener`.
                        ScreenAsk ask =
                            askHeedingStop(maker(ScreeningPlace{}, *served)(model.specModel), stop);
                        // Two durations come from the same model and limits: `modelScreenerLimit`
                        // is handed to the screener itself, `modelScreenerWait` bounds the wait
                        // around it.
                        return timeLimited(modelScreenerWait(model, limits),
                                           modelScreener(modelScreenerLimit(model, limits),
                                                         std::move(ask), model.specCategories),
                                           conversation);
                      }},
      spec->second);
}

// One screener; nothing it does escapes as an exception.
ScreenOutcome runScreener(const Limits &limits, const BackendMaker &maker, const Config &config,
                          const std::string &name, const std::vector<llm::Message> &conversation,
                          const std::stop_token &stop) {
  try {
    return buildAndRun(limits, maker, config, name, conversation, stop);
  } catch (...) {
    // The exception is not looked into: its text does not reach the findings, only the fixed kind
    // does.
    return failed(exceptionKind);
  }
}

} // namespace

std::vector<NamedOutcome> runStage(const Limits &limits, const BackendMaker &maker,
                                   const Config &config, const std::vector<std::string> &names,
                                   const std::vector<llm::Message> &conversation,
                                   std::stop_token stop) {
  if (names.size() == 1) // no thread for one alone
    return {{names[0], runScreener(limits, maker, config, names[0], conversation, stop)}};
  std::vector<std::function<ScreenOutcome()>> actions;
  actions.reserve(names.size());
  // The threads are joined before this returns: the references stand.
  for (const std::string &name : names)
    actions.emplace_back(
        [&, name] { return runScreener(limits, maker, config, name, conversation, stop); });
  // Outcomes are matched to names by index below, which relies on their coming back in the order
  // of the actions. With no names there are no actions and the result is empty.
  std::vector<ScreenOutcome> outcomes = cli::runConcurrently(actions);
  std::vector<NamedOutcome> named;
  named.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    named.emplace_back(names[i], std::move(outcomes[i]));
  return named;
}

// Empty pattern and model groups give no stage. Two pattern screeners and nothing else, for
// example, give Patterns with two names and then Unknown with none.
std::vector<ScreeningStage> screeningStages(const Config &config, const ScopeName &scope,
                                            const std::optional<std::string> &policy) {
  const std::vector<std::string> names = screenersInForce(config, scope, policy);
  ScreenerGroups groups = screenerGroups(config.cfgScreeners, names);
  std::vector<ScreeningStage> stages;
  if (!groups.patterns.empty())
    stages.push_back({StageKind::Patterns, std::move(groups.patterns)});
  if (!groups.models.empty())
    stages.push_back({StageKind::Models, std::move(groups.models)});
  stages.push_back({StageKind::Unknown, std::move(groups.unknown)});
  return stages;
}

bool flaggedBefore(const Config &config, const ScopeName &scope,
                   const std::optional<std::string> &policy, const Findings &findings) {
  // Only a Flagged ruling ends the screening early; after any other one the next stage still runs.
  return judgeFindings(config, scope, policy, findings) == Ruling::Flagged;
}

Findings screenRequest(const State &state, const BackendMaker &maker, const Config &config,
                       const ScopeName &scope, const std::optional<std::string> &policy,
                       const std::vector<llm::Message> &conversation) {
  // Read once, so that all stages run under the same limits.
  const Limits limits = stateLimits(state);
  Findings findings;
  for (const ScreeningStage &stage : screeningStages(config, scope, policy)) {
    if (flaggedBefore(config, scope, policy, findings))
      return findings;
    // No stop is passed, and the default token can never be asked to stop, so here a model
    // screener's call is cut short by its time limit alone.
    findings = combineFindings(
        findings, outcomeFindings(runStage(limits, maker, config, stage.names, conversation)));
  }
  // What the last stage found has not been judged here; the ruling on the whole is left to the
  // caller.
  return findings;
}

} // namespace gateway
