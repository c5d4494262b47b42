#pragma once

// Per-site usage counted from the history: how many requests of each site were admitted and
// when the latest was. Only what the history still holds is counted. Pure.
//
// `Usage` here is the usage record of one site, not the event class `EventClass::Usage`.

#include "Gateway/Event.hpp"
#include "Gateway/Event/Time.hpp"
#include "Gateway/Origin.hpp"
#include "Support/Show.hpp"

#include <cstdint>
#include <map>
#include <span>

namespace gateway {

struct Usage {
  UtcTime usageLastUsed;          // the latest admission
  std::int64_t usageRequests = 0; // at least 1 in every entry `siteUsage` gives
  bool operator==(const Usage &) const = default;
};

// The later time and the sum of the counts; the order of merging does not matter.
Usage mergeUsage(const Usage &a, const Usage &b);

// One entry per origin of a `RequestAdmitted`; every other event is passed over.
std::map<Origin, Usage> siteUsage(std::span<const Event> events);

// "Usage {usageLastUsed = 2026-03-01 09:05:07 UTC, usageRequests = 3}".
MV_SHOW_RECORD(Usage, (usageLastUsed, usageRequests))

} // namespace gateway
