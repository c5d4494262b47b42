#pragma once

// The strict readers of the configuration's records and of the whole configuration
// document. Everything here is a pure function of its arguments.

#include "Gateway/Config/Shape.hpp"
#include "Json/Read.hpp"

#include <cstddef>
#include <vector>

namespace gateway {

// ---- Reading ----------------------------------------------------------------------------

// Every reader checks the object, then its keys against a fixed list before any value is
// read, then reads the keys in a fixed order; an optional key that is absent or null takes
// its default. The first fault is the only one, with its place in the document.

[[nodiscard]] llm::JsonResult<Site> parseSite(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<Site>> parseSiteList(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<Grant> parseGrant(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<Grant>> parseGrantList(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<Scope> parseScope(const llm::JsonCursor &value);

// The form follows the presence of "cli": {label, cli} or {label, protocol, url, credential,
// model}. "context" is in neither, so no entry read here has a context size.
[[nodiscard]] llm::JsonResult<BackendSpec> parseBackendSpec(const llm::JsonCursor &value);
// The elements of an array from `first` on, each at the array's place and its index; the
// caller has checked that the value is an array.
[[nodiscard]] llm::JsonResult<std::vector<BackendSpec>>
parseBackendElements(const llm::JsonCursor &array, const llm::JsonArray &elements,
                     std::size_t first = 0);
[[nodiscard]] llm::JsonResult<std::vector<BackendSpec>> parseBackends(const llm::JsonCursor &value);

// "kind" is read first: "patterns" {kind, categories} or "model" {kind, backend, model,
// categories, remote, timeout, limit, onError}.
[[nodiscard]] llm::JsonResult<ScreenerSpec> parseScreenerSpec(const llm::JsonCursor &value);

// The words, tried and named in their order (labels "what is done with an unlisted site" and
// "what a screener's failure does").
[[nodiscard]] llm::JsonResult<Unlisted> parseUnlisted(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<OnError> parseOnError(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<Unlisted>> parseUnlisteds(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<OnError>> parseOnErrors(const llm::JsonCursor &value);

[[nodiscard]] llm::JsonResult<Policy> parsePolicy(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<PolicyRule> parsePolicyRule(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<PolicyRule>>
parsePolicyRules(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<Override> parseOverride(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<Override>> parseOverrides(const llm::JsonCursor &value);

// ---- The configuration document --------------------------------------------------------

// The configuration document at its place: its form only, version 1, twelve keys; an absent
// or null "backends" is the built-in backends, every other absent section is empty. What the
// values mean is the whole-configuration check's affair.
[[nodiscard]] llm::JsonResult<Config> parseConfig(const llm::JsonCursor &value);

} // namespace gateway
