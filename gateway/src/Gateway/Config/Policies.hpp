#pragma once

// Screening policies in force: a policy resolved through the policies it extends and the
// rules it overrides, the rules that screen a request under its scope and its grant's own
// policy, and the screeners those rules read. Everything here is a pure function of its
// arguments; a problem is returned as one sentence.

#include "Gateway/Config/Shape.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// The openings of the missing-name sentences; the name follows the blank.
inline constexpr std::string_view noPolicyCalled = "there is no policy called ";
inline constexpr std::string_view noScopeCalled = "there is no scope called ";

// The rules of the list whose screener and category are the given ones, in list order.
std::vector<PolicyRule> rulesMatching(const std::vector<PolicyRule> &rules,
                                      std::string_view screener, const Category &category);

// The rules in force for the named policy: the rules inherited through its extends (each
// rule once, where it first occurs) less those its overrides take away, then its own rules
// as written. Or the first problem met, depth first through the extends in the order
// written: a loop, a missing policy, an override of nothing inherited or of a final rule.
// Each policy is resolved once per call however many paths lead to it.
[[nodiscard]] std::expected<std::vector<PolicyRule>, std::string>
effectiveRules(const PolicyMap &policies, std::string_view name);

// The rules of the scope's own policy: none when it names no policy.
[[nodiscard]] std::expected<std::vector<Rule>, std::string> scopeRules(const Config &cfg,
                                                                       const ScopeName &scope);

// The rules that screen a request: the scope's, then those of the grant's own policy, joined
// as they are (a policy named by both stands twice). The first problem met, in the order
// scope, scope's policy, grant's policy, is the result instead.
[[nodiscard]] std::expected<std::vector<Rule>, std::string>
resolvePolicy(const Config &cfg, const ScopeName &scope,
              const std::optional<std::string> &grantPolicy);

// The screeners those rules read, each once, ascending by code point; none when the rules
// cannot be read.
std::vector<std::string> screenersInForce(const Config &cfg, const ScopeName &scope,
                                          const std::optional<std::string> &grantPolicy);
std::vector<std::string> scopeScreeners(const Config &cfg, const ScopeName &scope);

} // namespace gateway
