/*
 * Folds events into one record per origin: an admission counts as 1 and is merged into the entry
 * its origin already has.
 */
#include "Gateway/Usage.hpp"

#include <algorithm>

namespace gateway {

Usage mergeUsage(const Usage &a, const Usage &b) {
  return Usage{std::max(a.usageLastUsed, b.usageLastUsed), a.usageRequests + b.usageRequests};
}

std::map<Origin, Usage> siteUsage(std::span<const Event> events) {
  std::map<Origin, Usage> out;
  for (const Event &e : events) {
    const auto *admitted = std::get_if<RequestAdmitted>(&e);
    if (!admitted)
      continue;
    const Usage one{admitted->at, 1};
    auto [it, added] = out.try_emplace(admitted->origin, one);
    // `try_emplace` has already stored a first admission; merging that too would count it twice.
    if (!added)
      it->second = mergeUsage(one, it->second);
  }
  return out;
}

} // namespace gateway
