// Resolving a policy at the top of a chain of diamonds: each level's policy extends two
// policies that both extend the next level. Resolved along every path this would cost 2^depth
// resolutions; each policy is resolved once, so the time grows with the number of policies
// times the length of the rule lists they build (here both grow with the depth).

#include "Gateway/Config/Policies.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using gateway::Action;
using gateway::Category;
using gateway::Policy;
using gateway::PolicyMap;
using gateway::PolicyRule;
using gateway::Rule;
using gateway::Score;

PolicyRule rule(const std::string &screener, const std::string &category, double at) {
  return PolicyRule{Rule{screener, Category{category}, Score{at}, Action::Warn}, false};
}

// Level i: "top<i>" extends "left<i>" and "right<i>", which both extend "top<i+1>". Every
// policy holds two rules of its own, one of them shared by the two sides of its diamond.
PolicyMap diamondChain(int depth) {
  PolicyMap policies;
  for (int i = 0; i < depth; ++i) {
    const std::string n = std::to_string(i);
    const std::string next = "top" + std::to_string(i + 1);
    policies["top" + n] = Policy{{"left" + n, "right" + n}, {rule("model", "top" + n, 0.5)}, {}};
    policies["left" + n] =
        Policy{{next}, {rule("model", "left" + n, 0.7), rule("patterns", "shared" + n, 1)}, {}};
    policies["right" + n] =
        Policy{{next}, {rule("model", "right" + n, 0.9), rule("patterns", "shared" + n, 1)}, {}};
  }
  policies["top" + std::to_string(depth)] = Policy{{}, {rule("model", "bottom", 0.2)}, {}};
  return policies;
}

void DiamondChain(benchmark::State &state) {
  const int depth = static_cast<int>(state.range(0));
  const PolicyMap policies = diamondChain(depth);
  for (auto _ : state) {
    auto rules = gateway::effectiveRules(policies, "top0");
    if (!rules || rules->size() != static_cast<std::size_t>(4 * depth + 1))
      state.SkipWithError("the chain did not resolve to its rules");
    benchmark::DoNotOptimize(rules);
  }
  state.SetComplexityN(depth);
}

BENCHMARK(DiamondChain)->Arg(10)->Arg(20)->Arg(30)->Arg(60)->Complexity();

} // namespace
