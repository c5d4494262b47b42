#pragma once

// The person loop of a serving gateway: it follows what the runner records and puts the site
// question, the policy question, or a one-line notice to the person, one at a time.

#include "Gateway/Machine.hpp"
#include "Gateway/Person.hpp"
#include "Llm/Profile.hpp"

#include <functional>
#include <stop_token>
#include <vector>

namespace gateway::person {

// Opens the settings page in the browser with a new scope giving these powers.
using SettingsOpener = std::function<void(const std::vector<llm::Power> &)>;

// Runs the loop until `stop` is asked (or a failure ends it, which is thrown on).
void runPrompt(Machine &machine, const SettingsOpener &openSettings, const PersonChannel &channel,
               std::stop_token stop);

} // namespace gateway::person
