#pragma once

// The enclosure of runs as serve makes it, tried with the real runner, and an agent's run asked
// for in it.

#include "Program/Enclosure.hpp"
#include "Program/Process.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace llm::test {

inline std::shared_ptr<RunEncloser> servingEnclosure() {
  return std::make_shared<RunEncloser>(runPersonTool);
}

inline bool enclosed(const EnclosureState &answer) {
  return answer.phase == EnclosureState::Phase::Enclosed;
}

inline std::expected<ProgramOutput, ProgramError>
runAgent(std::int64_t seconds, const Invocation &invocation,
         const std::shared_ptr<RunEncloser> &enclosure, RunScope scope = {}) {
  return runRequested(seconds, invocation, agentRun(std::move(scope), enclosure));
}

} // namespace llm::test
