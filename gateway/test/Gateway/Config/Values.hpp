/*
 * Builds rules, overrides, a model screener, parsed JSON, origins and tool powers in one call
 * each, so that the tests can state only the values they care about.
 */
#pragma once

// Small builders of configuration values for the configuration tests.

#include "Gateway/Config/Shape.hpp"
#include "Json.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace gateway::testing {

inline PolicyRule rule(std::string screener, std::string category, double at, Action action,
                       bool final = false) {
  return PolicyRule{Rule{std::move(screener), Category{std::move(category)}, Score{at}, action},
                    final};
}

inline Override overrideOf(std::string screener, std::string category) {
  return Override{std::move(screener), Category{std::move(category)}};
}

// Holds no timeout or limit, is not remote and refuses on error, which are the settings the JSON
// writer leaves out. Its JSON is therefore the shortest for a model screener with one category.
inline ModelSpec smallModel() {
  return ModelSpec{BackendLabel{"local"},
                   "tiny",
                   {{Category{"abuse"}, "insults"}},
                   false,
                   std::nullopt,
                   std::nullopt,
                   OnError::RefuseOnError};
}

// The JSON of a text the test knows to be sound.
inline llm::Json json(std::string_view text) {
  auto value = llm::parseJson(text);
  // Throwing with the text makes a mistyped literal show up as such, and not as a failed
  // comparison later.
  if (!value)
    throw std::runtime_error("bad test JSON: " + std::string(text));
  return *value;
}

// Takes only texts that parseOrigin accepts.
inline Origin origin(std::string_view text) { return *parseOrigin(text); }

inline llm::Power anywhere(llm::CliTool tool) { return llm::Power{tool, llm::Anywhere{}}; }

} // namespace gateway::testing
