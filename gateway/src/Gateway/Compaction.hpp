#pragma once

// Compaction: the configuration's retention rules applied to the recorded events. Due
// conversations lose their texts; due events of a class are dropped, or folded into one
// summary per class and UTC day standing where the first of them stood. Pure.

#include "Gateway/Config/Retention.hpp"
#include "Gateway/Event.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace gateway {

// What a group of counted events spans.
struct Summary {
  UtcTime summaryFrom;
  UtcTime summaryTo;
  std::int64_t summaryCount = 0;
  bool operator==(const Summary &) const = default;
};

// Earliest start, latest end, counts added; associative and commutative.
Summary combineSummaries(const Summary &first, const Summary &second);

// The group of a counted event: its class and the UTC day of its time (days since
// 1970-01-01). Ordered by class in declared order, then by day.
struct SummaryKey {
  EventClass keyClass = EventClass::Conversations;
  std::int64_t keyDay = 0;
  auto operator<=>(const SummaryKey &) const = default;
};

// What one event becomes in one compaction.
struct Kept {
  Event event;
  bool operator==(const Kept &) const = default;
};
struct Gone {
  bool operator==(const Gone &) const = default;
};
struct Counted {
  SummaryKey key;
  Summary summary;
  bool operator==(const Counted &) const = default;
};
using Mark = std::variant<Kept, Gone, Counted>;

using SummaryMap = std::map<SummaryKey, Summary>;
using EmittedKeys = std::set<SummaryKey>;

// The class under which an event is counted or dropped: admitted and finished requests are
// usage, refused requests refusals, turned-away attempts attempts, a summary its own class;
// every other event (a judged request included) none.
std::optional<EventClass> retentionClass(const Event &event);

// The UTC day of the event's time, and the summary of the event alone (a summary read back
// stands for its own span and count).
std::int64_t eventDay(const Event &event);
Summary eventSummary(const Event &event);

// The summaries of all counted marks, by key.
SummaryMap summariesOf(const std::vector<Mark> &marks);

// The rule's action when its class has a rule and the event's time is strictly before
// `now` less the rule's days (whole days of 86,400 s).
std::optional<Coarsening> dueAction(const UtcTime &now, const Retention &rules, EventClass cls,
                                    const Event &event);

// The mark of one event by the rules alone.
Mark classifyEvent(const UtcTime &now, const Retention &rules, const Event &event);

// The rules applied in two passes over a history that is never held whole: every event is
// surveyed in order, then each is rewritten, again in order, into what stands in its place.
class Compactor {
public:
  Compactor(UtcTime now, Retention rules);

  // False when the rules change no history, whatever it holds: none coarsens a class (a rule
  // for the conversations' texts aside, a rule that keeps what it covers).
  bool mayChangeAny() const;

  void survey(const Event &event);
  // False when the survey found nothing the rules change.
  bool mayChange() const { return mayChange_; }
  // What stands in the next event's place: nothing, the event (its texts stripped when due),
  // or its group's summary where the first of the group stood.
  std::optional<Event> rewrite(const Event &event);

private:
  UtcTime now_;
  Retention rules_;
  std::size_t surveyed_ = 0;
  std::size_t rewritten_ = 0;
  // The questions of the current run still without an answer, by ref: where they stand.
  std::map<Ref, std::vector<std::size_t>> unanswered_;
  std::optional<std::set<std::size_t>> waiting_;
  SummaryMap summaries_;
  EmittedKeys emitted_;
  bool mayChange_ = false;
};

// The events the history should hold instead. Nothing that the running gateway still needs
// is touched: configuration, access, scope, backend, answer and start events are never
// changed, and a question of this run that still waits for its answer keeps its
// conversation. Idempotent for a fixed time and rules.
std::vector<Event> compact(const UtcTime &now, const Retention &rules,
                           const std::vector<Event> &events);

} // namespace gateway
