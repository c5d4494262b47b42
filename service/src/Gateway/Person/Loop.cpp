#include "Gateway/Person/Loop.hpp"

namespace gateway::person {

void runPrompt(Machine &, const SettingsOpener &, const PersonChannel &, std::stop_token) {}

} // namespace gateway::person
