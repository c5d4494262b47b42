#include "Gateway/Compaction.hpp"

#include <algorithm>

namespace gateway {

Summary combineSummaries(const Summary &first, const Summary &second) {
  return Summary{std::min(first.summaryFrom, second.summaryFrom),
                 std::max(first.summaryTo, second.summaryTo),
                 first.summaryCount + second.summaryCount};
}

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
  std::int64_t carry = at.picoseconds / picosecondsPerDay;
  if (at.picoseconds % picosecondsPerDay < 0)
    --carry;
  return at.day + carry;
}

Summary eventSummary(const Event &event) {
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

namespace {

// The questions of this run that still wait for their answer: the running state holds their
// conversations, so their texts stay. The run begins at the last start (the whole history
// when there is none).
std::vector<bool> waitingQuestions(const std::vector<Event> &events) {
  std::vector<bool> waiting(events.size(), false);
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (std::holds_alternative<GatewayStarted>(events[i]))
      runStart = i;
  std::set<Ref> answered;
  for (std::size_t i = events.size(); i-- > runStart;) {
    if (const auto *answer = std::get_if<AskAnswered>(&events[i]))
      answered.insert(answer->ref);
    else if (const auto *judged = std::get_if<RequestJudged>(&events[i]))
      waiting[i] =
          judged->ruling == Ruling::Asked && !answered.contains(judged->screening.screeningRef);
  }
  return waiting;
}

} // namespace

std::vector<Event> compact(const UtcTime &now, const Retention &rules,
                           const std::vector<Event> &events) {
  if (rules.retentionRules.empty())
    return events;
  const std::vector<bool> waiting = waitingQuestions(events);
  std::vector<Mark> marks;
  marks.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i)
    marks.push_back(waiting[i] ? Mark(Kept{events[i]}) : classifyEvent(now, rules, events[i]));
  const SummaryMap summaries = summariesOf(marks);
  EmittedKeys emitted;
  std::vector<Event> out;
  out.reserve(events.size());
  for (Mark &mark : marks) {
    if (auto *kept = std::get_if<Kept>(&mark)) {
      out.push_back(std::move(kept->event));
    } else if (const auto *counted = std::get_if<Counted>(&mark)) {
      if (!emitted.insert(counted->key).second)
        continue;
      const Summary &s = summaries.at(counted->key);
      out.push_back(Summarized{s.summaryFrom, s.summaryTo, counted->key.keyClass, s.summaryCount});
    }
  }
  return out;
}

} // namespace gateway
