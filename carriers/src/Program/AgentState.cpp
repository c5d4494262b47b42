#include "Program/AgentState.hpp"

namespace llm {

std::expected<AgentStatePlaces, IoFailure> prepareAgentState(LlmCli, const std::string &,
                                                             const std::string &) {
  return AgentStatePlaces{};
}

} // namespace llm
