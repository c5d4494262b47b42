/*
 * Works out which rules hold under a scope or a grant. A policy is resolved after the policies it
 * extends: their rules are joined without duplicates, the overridden ones dropped and its own
 * rules added at the end. The scope's policy comes first and the grant's policy is appended to it.
 * An unknown name, a loop or a wrong override ends the work with one sentence, which the functions
 * that list screeners turn into an empty list.
 */
#include "Gateway/Config/Policies.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace gateway {

namespace {

// The threshold and the action play no part, so one override can match several rules.
bool matches(const PolicyRule &rule, std::string_view screener, const Category &category) {
  return rule.ruleOf.ruleScreener == screener && rule.ruleOf.ruleCategory == category;
}

// Hashes exactly what equality compares, so that equal rules meet in one bucket.
struct RuleHash {
  // A field hashed here but ignored by equalPolicyRule would let equal rules hash apart and stay
  // as duplicates.
  std::size_t operator()(const PolicyRule *rule) const {
    const Rule &r = rule->ruleOf;
    // 0.0 and -0.0 are equal and must hash alike; adding zero turns -0.0 into 0.0.
    const double at = r.ruleAt.value + 0.0;
    std::size_t h = std::hash<std::string>{}(r.ruleScreener);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(r.ruleCategory.name));
    // The number is hashed by its bits, which is why the sign of zero had to go first.
    mix(std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(at)));
    mix(static_cast<std::size_t>(r.ruleDo));
    mix(rule->ruleFinal ? 1 : 0);
    return h;
  }
};

// The set holds pointers; comparing what they point to makes equal rules in different lists count
// as one.
struct RuleEqual {
  bool operator()(const PolicyRule *a, const PolicyRule *b) const {
    return equalPolicyRule(*a, *b);
  }
};

// The parents' rules joined in order, each rule kept where it first occurs.
std::vector<PolicyRule> inheritedRules(const std::vector<const std::vector<PolicyRule> *> &lists) {
  std::vector<PolicyRule> out;
  // Holds addresses in the parents' lists and not in out, whose elements move when it grows. Lists
  // of A, B and B, C give A, B, C.
  std::unordered_set<const PolicyRule *, RuleHash, RuleEqual> seen;
  for (const auto *list : lists)
    for (const auto &rule : *list)
      if (seen.insert(&rule).second)
        out.push_back(rule);
  return out;
}

std::optional<std::string> overrideProblem(std::string_view name, const Override &o,
                                           const std::vector<PolicyRule> &inherited) {
  bool any = false;
  bool final = false;
  // Looks at all matches without stopping, since a single final one among them forbids the
  // override.
  for (const auto &rule : inherited)
    if (matches(rule, o.overrideScreener, o.overrideCategory)) {
      any = true;
      final = final || rule.ruleFinal;
    }
  // Only parents' rules are passed in, so a policy cannot override a rule that it states itself.
  if (!any)
    return std::string(name) + " overrides " + o.overrideScreener + " " + o.overrideCategory.name +
           ", which it does not inherit";
  if (final)
    return std::string(name) + " overrides a final rule for " + o.overrideScreener + " " +
           o.overrideCategory.name;
  return std::nullopt;
}

// One resolution. The chain is the path of extends under way; it lives on an explicit stack
// so that a long chain of extends cannot exhaust the call stack. Policies resolved without a
// problem are remembered: reaching one again along another path cannot meet a loop that its
// first resolution did not, so diamonds cost each policy once.
class Resolution {
public:
  explicit Resolution(const PolicyMap &policies) : policies_(policies) {}

  // Serves one call per object: an error returns with the stack and the chain still filled.
  std::expected<std::vector<PolicyRule>, std::string> run(std::string_view name) {
    auto first = enter(name);
    if (!first)
      return std::unexpected(std::move(first.error()));
    if (*first)
      return **first;
    while (true) {
      Frame &top = stack_.back();
      const auto &extends = top.policy->policyExtends;
      if (top.nextParent < extends.size()) {
        // The counter moves on before enter runs, because enter may push a frame and move the one
        // that top refers to.
        auto parent = enter(extends[top.nextParent++]);
        if (!parent)
          return std::unexpected(std::move(parent.error()));
        // A list means that enter pushed nothing, so top is still valid. Otherwise the parent's
        // frame is now on the stack, and the next turn fetches top afresh.
        if (*parent)
          top.parents.push_back(*parent);
        continue;
      }
      auto done = finish(top);
      if (!done)
        return std::unexpected(std::move(done.error()));
      // The name has to leave the chain while its frame still exists. From then on another path
      // may reach the policy without it looking like a loop.
      onChain_.erase(top.name);
      stack_.pop_back();
      if (stack_.empty())
        return **done;
      // A parent finishes before the next one is entered, so the lists arrive in the order of
      // extends.
      stack_.back().parents.push_back(done.value());
    }
  }

private:
  struct Frame {
    std::string_view name; // the map's own key
    const Policy *policy;
    std::size_t nextParent = 0;
    // These point into resolved_, whose lists are not changed once stored.
    std::vector<const std::vector<PolicyRule> *> parents;
  };

  // The rules of a policy already resolved, nothing for one now under way (its frame is
  // pushed), or the sentence that ends the resolution.
  std::expected<const std::vector<PolicyRule> *, std::string> enter(std::string_view name) {
    // If A extends B and B extends A, the path reads A, B, A. It starts at the policy first asked
    // for, even when the loop begins further along.
    if (onChain_.contains(name)) {
      std::string path;
      for (const auto &frame : stack_) {
        path += frame.name;
        path += ", ";
      }
      path += name;
      return std::unexpected("the policy " + std::string(name) + " extends itself, through " +
                             path);
    }
    const auto found = policies_.find(std::string(name));
    if (found == policies_.end())
      return std::unexpected(std::string(noPolicyCalled) + std::string(name));
    // The views kept from here on refer to the map's key, since the caller's text may not live as
    // long.
    const std::string_view key = found->first;
    if (const auto memo = resolved_.find(key); memo != resolved_.end())
      return &memo->second;
    onChain_.insert(key);
    stack_.push_back(Frame{key, &found->second, 0, {}});
    return nullptr;
  }

  std::expected<const std::vector<PolicyRule> *, std::string> finish(const Frame &frame) {
    const Policy &policy = *frame.policy;
    std::vector<PolicyRule> inherited = inheritedRules(frame.parents);
    // The overrides are all checked before any rule is moved out of the inherited list.
    for (const auto &o : policy.policyOverrides)
      if (auto problem = overrideProblem(frame.name, o, inherited))
        return std::unexpected(std::move(*problem));
    std::vector<PolicyRule> out;
    out.reserve(inherited.size() + policy.policyRules.size());
    for (auto &rule : inherited) {
      bool overridden = false;
      for (const auto &o : policy.policyOverrides)
        overridden = overridden || matches(rule, o.overrideScreener, o.overrideCategory);
      if (!overridden)
        out.push_back(std::move(rule));
    }
    // Own rules are added after the removal, so an override cannot drop its own replacement.
    // Inheriting X and Y, overriding X and stating Z gives Y, Z.
    out.insert(out.end(), policy.policyRules.begin(), policy.policyRules.end());
    return &resolved_.emplace(frame.name, std::move(out)).first->second;
  }

  // Borrowed: the map must outlive this object and stay unchanged, as frames and remembered lists
  // refer to its keys and policies.
  const PolicyMap &policies_;
  std::vector<Frame> stack_;
  // Holds the same names as stack_, so the loop test needs no walk along the chain.
  std::unordered_set<std::string_view> onChain_;
  // Node-based: the lists stay where they are while others are added.
  std::unordered_map<std::string_view, std::vector<PolicyRule>> resolved_;
};

} // namespace

std::vector<PolicyRule> rulesMatching(const std::vector<PolicyRule> &rules,
                                      std::string_view screener, const Category &category) {
  std::vector<PolicyRule> out;
  for (const auto &rule : rules)
    if (matches(rule, screener, category))
      out.push_back(rule);
  return out;
}

// Each call starts with nothing remembered, so a change to the policies shows up in the next call.
std::expected<std::vector<PolicyRule>, std::string> effectiveRules(const PolicyMap &policies,
                                                                   std::string_view name) {
  return Resolution(policies).run(name);
}

namespace {

// Drops the final mark, which counts only while extends is resolved.
void appendRulesOf(std::vector<Rule> &out, const std::vector<PolicyRule> &rules) {
  out.reserve(out.size() + rules.size());
  for (const auto &rule : rules)
    out.push_back(rule.ruleOf);
}

std::vector<std::string> screenersOf(const std::expected<std::vector<Rule>, std::string> &rules) {
  if (!rules)
    return {};
  // std::string orders by UTF-8 bytes, which is code-point order.
  std::set<std::string> names;
  // The set removes repeats and sorts, so the result does not depend on rule order.
  for (const auto &rule : *rules)
    names.insert(rule.ruleScreener);
  return {names.begin(), names.end()};
}

} // namespace

std::expected<std::vector<Rule>, std::string> scopeRules(const Config &cfg,
                                                         const ScopeName &scope) {
  const auto found = cfg.cfgScopes.find(scope);
  if (found == cfg.cfgScopes.end())
    return std::unexpected(std::string(noScopeCalled) + scope.text);
  std::vector<Rule> out;
  // A scope without a policy gives an empty list, not an error.
  if (const auto &policy = found->second.scopePolicy) {
    auto rules = effectiveRules(cfg.cfgPolicies, *policy);
    if (!rules)
      return std::unexpected(std::move(rules.error()));
    appendRulesOf(out, *rules);
  }
  return out;
}

std::expected<std::vector<Rule>, std::string>
resolvePolicy(const Config &cfg, const ScopeName &scope,
              const std::optional<std::string> &grantPolicy) {
  auto out = scopeRules(cfg, scope);
  // A failure in the scope is returned before the grant's policy is looked at.
  if (!out || !grantPolicy)
    return out;
  auto rules = effectiveRules(cfg.cfgPolicies, *grantPolicy);
  if (!rules)
    return std::unexpected(std::move(rules.error()));
  // The grant's rules only add to the scope's; none is replaced, and a rule found in both appears
  // twice.
  appendRulesOf(*out, *rules);
  return out;
}

// Empty both when no rule applies and when resolving fails; resolvePolicy gives the reason.
std::vector<std::string> screenersInForce(const Config &cfg, const ScopeName &scope,
                                          const std::optional<std::string> &grantPolicy) {
  return screenersOf(resolvePolicy(cfg, scope, grantPolicy));
}

std::vector<std::string> scopeScreeners(const Config &cfg, const ScopeName &scope) {
  return screenersOf(scopeRules(cfg, scope));
}

} // namespace gateway
