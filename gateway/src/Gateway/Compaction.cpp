/*
 * Applies retention rules to a recorded event history in two ordered passes. survey() numbers the
 * events, notes which questions still lack an answer and folds due events into summaries;
 * rewrite() counts through the events again and returns what stands in each place. Both passes ask
 * dueAction(), so they agree on what is due, and compact() runs them over a vector. The second
 * pass must see the same events in the same order, and no survey() may follow the first rewrite().
 */
#include "Gateway/Compaction.hpp"

#include <algorithm>

namespace gateway {

Summary combineSummaries(const Summary &first, const Summary &second) {
  return Summary{std::min(first.summaryFrom, second.summaryFrom),
                 std::max(first.summaryTo, second.summaryTo),
                 first.summaryCount + second.summaryCount};
}

// A summary counts under the class it was made for, so a later compaction can fold it again with
// events that have fallen due since.
std::optional<EventClass> retentionClass(const Event &event) {
  if (std::holds_alternative<RequestAdmitted>(event) ||
      std::holds_alternative<RequestFinished>(event))
    return EventClass::Usage;
  if (std::holds_alternative<RequestRefused>(event))
    return EventClass::Refusals;
  if (std::holds_alternative<AttemptRefused>(event))
    return EventClass::Attempts;
  if (const auto *summary = std::get_if<Summarized>(&event))
    return summary->eventClass;
  return std::nullopt;
}

std::int64_t eventDay(const Event &event) {
  const UtcTime &at = eventAt(event);
  // A leap second belongs to its day; a time outside its day (never read from a line) is
  // carried into the day it falls on.
  if (at.picoseconds >= 0 && at.picoseconds < picosecondsPerDay + picosecondsPerSecond)
    return at.day;
  // Division truncates towards zero, so a negative remainder means one day further back: -1
  // picosecond on day 10 gives carry 0, then -1, hence day 9.
  std::int64_t carry = at.picoseconds / picosecondsPerDay;
  if (at.picoseconds % picosecondsPerDay < 0)
    --carry;
  return at.day + carry;
}

Summary eventSummary(const Event &event) {
  // A summary brings its own span and count: folding one that stands for 5 events with a single
  // event gives 6, not 2.
  if (const auto *summary = std::get_if<Summarized>(&event))
    return Summary{summary->at, summary->to, summary->count};
  return Summary{eventAt(event), eventAt(event), 1};
}

SummaryMap summariesOf(const std::vector<Mark> &marks) {
  SummaryMap map;
  for (const Mark &mark : marks) {
    const auto *counted = std::get_if<Counted>(&mark);
    if (!counted)
      continue;
    auto [it, inserted] = map.emplace(counted->key, counted->summary);
    if (!inserted)
      it->second = combineSummaries(it->second, counted->summary);
  }
  return map;
}

std::optional<Coarsening> dueAction(const UtcTime &now, const Retention &rules, EventClass cls,
                                    const Event &event) {
  const auto rule = rules.retentionRules.find(cls);
  if (rule == rules.retentionRules.end())
    return std::nullopt;
  // The comparison is strict, so under a 30-day rule an event exactly 30 days old is not yet due.
  if (eventAt(event) < daysBefore(now, rule->second.afterDays))
    return rule->second.afterThen;
  return std::nullopt;
}

Mark classifyEvent(const UtcTime &now, const Retention &rules, const Event &event) {
  if (std::holds_alternative<RequestJudged>(event)) {
    if (dueAction(now, rules, EventClass::Conversations, event) == Coarsening::StripText)
      return Kept{eventWithoutText(event)};
    return Kept{event};
  }
  const auto cls = retentionClass(event);
  if (!cls)
    return Kept{event};
  // An event that is not due and one whose rule says StripText end alike: both are kept whole,
  // since texts are stripped only from judged requests, handled above.
  switch (dueAction(now, rules, *cls, event).value_or(Coarsening::StripText)) {
  case Coarsening::StripText:
    return Kept{event};
  case Coarsening::Drop:
    return Gone{};
  case Coarsening::Summarize:
    break;
  }
  return Counted{SummaryKey{*cls, eventDay(event)}, eventSummary(event)};
}

Compactor::Compactor(UtcTime now, Retention rules) : now_(now), rules_(std::move(rules)) {}

bool Compactor::mayChangeAny() const {
  return std::ranges::any_of(rules_.retentionRules, [](const auto &rule) {
    return rule.first == EventClass::Conversations ||
           rule.second.afterThen != Coarsening::StripText;
  });
}

void Compactor::survey(const Event &event) {
  const std::size_t index = surveyed_++;
  // The running state holds the conversations of this run's questions that still wait for
  // their answer, so their texts stay. The run begins at the last start.
  if (std::holds_alternative<GatewayStarted>(event)) {
    unanswered_.clear();
  } else if (const auto *answer = std::get_if<AskAnswered>(&event)) {
    unanswered_.erase(answer->ref);
  } else if (const auto *judged = std::get_if<RequestJudged>(&event)) {
    if (judged->ruling == Ruling::Asked)
      unanswered_[judged->screening.screeningRef].push_back(index);
    // A question still waiting for its answer counts here too, so mayChange() can be true although
    // rewrite() then leaves that event alone.
    if (dueAction(now_, rules_, EventClass::Conversations, event) == Coarsening::StripText)
      mayChange_ = true;
    return;
  }
  const auto cls = retentionClass(event);
  if (!cls)
    return;
  switch (dueAction(now_, rules_, *cls, event).value_or(Coarsening::StripText)) {
  case Coarsening::StripText:
    return;
  case Coarsening::Drop:
    mayChange_ = true;
    return;
  case Coarsening::Summarize:
    break;
  }
  mayChange_ = true;
  const SummaryKey key{*cls, eventDay(event)};
  const Summary one = eventSummary(event);
  auto [it, inserted] = summaries_.emplace(key, one);
  if (!inserted)
    it->second = combineSummaries(it->second, one);
}

std::optional<Event> Compactor::rewrite(const Event &event) {
  // The first call turns the finished survey's open questions into a set of positions. Positions
  // are used because rewrite() sees one event at a time and identifies it by its place in the
  // pass.
  if (!waiting_) {
    waiting_.emplace();
    for (const auto &[ref, places] : unanswered_)
      waiting_->insert(places.begin(), places.end());
    unanswered_.clear();
  }
  const std::size_t index = rewritten_++;
  if (waiting_->contains(index))
    return event;
  Mark mark = classifyEvent(now_, rules_, event);
  if (auto *kept = std::get_if<Kept>(&mark))
    return std::move(kept->event);
  if (const auto *counted = std::get_if<Counted>(&mark)) {
    // insert() reports false from the second event of a group on, so the complete summary appears
    // once, where the first event stood, and the others vanish.
    if (!emitted_.insert(counted->key).second)
      return std::nullopt;
    // at() throws for a key the survey never met, which happens if the two passes are given
    // different events.
    const Summary &s = summaries_.at(counted->key);
    return Summarized{s.summaryFrom, s.summaryTo, counted->key.keyClass, s.summaryCount};
  }
  return std::nullopt;
}

std::vector<Event> compact(const UtcTime &now, const Retention &rules,
                           const std::vector<Event> &events) {
  if (rules.retentionRules.empty())
    return events;
  Compactor compactor(now, rules);
  for (const Event &event : events)
    compactor.survey(event);
  std::vector<Event> out;
  out.reserve(events.size());
  for (const Event &event : events)
    if (auto kept = compactor.rewrite(event))
      out.push_back(std::move(*kept));
  return out;
}

} // namespace gateway
