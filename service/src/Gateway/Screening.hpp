#pragma once

// Screening a conversation as the gateway does before it rules on a question: the screeners
// that the scope's policy and the grant's own read, cheap pattern screeners first, then model
// screeners, then the names nothing is configured under, each stage judged before it runs so
// that a block found early spares the rest. Every screener runs under its time limit inside a
// catch-all, so a screening never fails: whatever goes wrong is a failed entry of the findings.
//
// Aliases: screenWithGateway is screenRequest with the serving gateway's state and backend
// maker; screeningStages is `screenerGroups`.

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Config/Shape.hpp"
#include "Gateway/Decider/State.hpp"
#include "Gateway/Origin.hpp"
#include "Gateway/Policy.hpp"
#include "Gateway/Screen.hpp"
#include "Llm.hpp"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace gateway {

// The model of a served backend asked in a workplace, by model name.
using BackendMaker = std::function<std::function<llm::Model(const std::string &model)>(
    const Workplace &place, const ServedBackend &served)>;

// The screeners of a screening in the order they run: the patterns, the models, then the names
// nothing is configured under (always a stage, so that the empty findings are judged too).
// Each stage is judged before it runs (`flaggedBefore`), so that a block found early spares
// the rest.
enum class StageKind { Patterns, Models, Unknown };
struct ScreeningStage {
  StageKind kind;
  std::vector<std::string> names;
};
std::vector<ScreeningStage> screeningStages(const Config &config, const ScopeName &scope,
                                            const std::optional<std::string> &policy);

// Whether what was found so far already flags the conversation: the stages after are not run.
bool flaggedBefore(const Config &config, const ScopeName &scope,
                   const std::optional<std::string> &policy, const Findings &findings);

// Every screener of the stage at once, each under its time limit on a thread of its own (one
// alone on the caller's); the outcomes in the stage's order, what a screener throws a failed
// entry. A model screener's backend call also ends when `stop` is asked (its page has gone), as
// at its time limit.
std::vector<NamedOutcome> runStage(const Limits &limits, const BackendMaker &maker,
                                   const Config &config, const std::vector<std::string> &names,
                                   const std::vector<llm::Message> &conversation,
                                   std::stop_token stop = {});

// The findings of the conversation under the configuration's scope and the grant's policy.
// The limits come from `state` (the runner's snapshot: its defaults and the configuration it
// has loaded), also when `config` is another one. Model screeners ask their backends through
// `maker` in the screening workplace. Runs on the caller's thread; the screeners of a stage run
// at once, each on a thread of its own, and all have ended when it returns.
Findings screenRequest(const State &state, const BackendMaker &maker, const Config &config,
                       const ScopeName &scope, const std::optional<std::string> &policy,
                       const std::vector<llm::Message> &conversation);

} // namespace gateway
