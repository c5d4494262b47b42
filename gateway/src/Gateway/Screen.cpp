/*
 * Scores a conversation against content categories from 0 to 1, either by searching its folded
 * text for patterns or by asking a model and reading the JSON it returns. For a model, the
 * conversation passes a size check, becomes a transcript between two fences and goes out with a
 * schema built from the categories; the reply is then checked against those same categories. Both
 * ways end as a callable that takes the conversation and a stop token, so one time limit can run
 * either kind on another thread. Failures travel as values holding a kind word, and are gathered
 * apart from the scores when outcomes are combined.
 */
#include "Gateway/Screen.hpp"

#include "Gateway/CaseFold.hpp"
#include "Llm/Bridge.hpp"
#include "Support/Overloaded.hpp"
#include "Support/SpareThreads.hpp"
#include "Support/Text.hpp"
#include "Support/Try.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

namespace gateway {

// ---- Outcomes ---------------------------------------------------------------------------

Scores collectFindings(std::string_view screener, const Assessment &assessment) {
  std::vector<ScoreTriple> entries;
  entries.reserve(assessment.size());
  for (const auto &[category, score] : assessment)
    entries.push_back(ScoreTriple{std::string(screener), category, score});
  return scoresFromEntries(entries);
}

// A failed screener adds its name and error kind to the failures and leaves the scores gathered so
// far untouched, so one failure does not discard what the others found.
Findings outcomeFindings(std::span<const NamedOutcome> outcomes) {
  Findings out;
  for (const auto &[name, outcome] : outcomes)
    std::visit(llm::overloaded{
                   [&](const Assessment &a) {
                     out.foundScores = combineScores(out.foundScores, collectFindings(name, a));
                   },
                   [&](const ScreenError &e) { out.foundFailed.emplace_back(name, e.kind); },
               },
               outcome);
  return out;
}

// ---- Patterns screener ------------------------------------------------------------------

std::string searchText(const std::vector<llm::Message> &conversation) {
  // Counts one separator per message, a byte more than the join needs, so the appends below stay
  // within the reservation.
  std::size_t size = 0;
  for (const auto &m : conversation)
    size += llm::messageText(m).size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    // The line feed keeps the end of one message and the start of the next from forming a match
    // that neither text holds.
    if (i > 0)
      out += '\n';
    out += llm::messageText(conversation[i]);
  }
  return out;
}

namespace {

// memmem's short-needle search is far quicker than a first-byte scan on folded text, where
// the first letter of a pattern is common.
bool occursIn(std::string_view haystack, std::string_view needle) {
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

} // namespace

Assessment screenWithPatterns(const CategoryPatterns &categories,
                              const std::vector<llm::Message> &conversation) {
  // The text is folded once for all categories, and each pattern goes through the same fold below;
  // folding only one side would lose matches.
  const std::string text = caseFold(searchText(conversation));
  Assessment out;
  out.reserve(categories.size());
  for (const auto &[category, patterns] : categories) {
    const bool found = std::ranges::any_of(patterns, [&](const std::string &pattern) {
      // memmem finds an empty needle in every text, so without this check one empty pattern would
      // give its category 1.0 for any conversation.
      return !pattern.empty() && occursIn(text, caseFold(pattern));
    });
    // Each category gets an entry, matched or not. One match is enough for 1.0, and further
    // matches do not change it; a category without patterns gets 0.0.
    out.emplace_back(category, Score{found ? 1.0 : 0.0});
  }
  return out;
}

Screener patternsScreener(CategoryPatterns categories) {
  // The stop token is ignored, so a search that has begun runs to its end even after a stop is
  // requested.
  return [categories = std::move(categories)](const std::vector<llm::Message> &conversation,
                                              std::stop_token) -> ScreenOutcome {
    return screenWithPatterns(categories, conversation);
  };
}

// ---- Classifier request -----------------------------------------------------------------

std::string transcriptBlock(const llm::Message &message) {
  const std::string &text = llm::messageText(message);
  const std::string_view role = llm::messageRole(message);
  std::string out;
  // The 3 covers the two brackets and the line feed: a role of 4 bytes and a text of 2 make 9.
  out.reserve(role.size() + text.size() + 3);
  out += '[';
  out += role;
  out += "]\n";
  out += text;
  return out;
}

std::string screenTranscript(const std::vector<llm::Message> &conversation) {
  std::string out;
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    if (i > 0)
      out += "\n\n";
    out += transcriptBlock(conversation[i]);
  }
  return out;
}

// The fence is one tilde longer than the longest run in the transcript, and at least three, so no
// line of the transcript can equal it. No tildes or a run of two give three; a run of four gives
// five.
std::string fenceFor(std::string_view transcript) {
  // "~" is one byte that never stands inside a longer UTF-8 sequence, so bytes are characters.
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : transcript) {
    // Any other byte ends the run: "~~a~~~" has a longest run of 3, not 5, and gets a fence of 4.
    run = c == '~' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '~');
}

std::string categoryLine(const Category &category, std::string_view description) {
  std::string out = "- ";
  out += category.name;
  out += ": ";
  out += description;
  return out;
}

std::string classifierSystemText(const CategoryTexts &categories) {
  std::string out;
  for (const std::string_view s :
       {classifierSentence1, classifierSentence2, classifierSentence3, classifierSentence4}) {
    out += s;
    out += '\n';
  }
  out += '\n';
  for (const auto &[category, description] : categories) {
    out += categoryLine(category, description);
    out += '\n';
  }
  return out;
}

std::string classifierUserText(std::string_view fence, std::string_view transcript) {
  std::string out;
  // The 4 is one line feed for each of the four lines; the fence counts twice because it both
  // opens and closes the transcript.
  out.reserve(classifierInstruction.size() + 2 * fence.size() + transcript.size() + 4);
  for (const std::string_view line : {classifierInstruction, fence, transcript, fence}) {
    out += line;
    out += '\n';
  }
  return out;
}

// ---- Score schema -----------------------------------------------------------------------

llm::Json scoreProperty() {
  return llm::jsonObject({{"type", "number"}, {"minimum", 0}, {"maximum", 1}});
}

llm::Json scoreSchemaBody(const CategoryTexts &categories) {
  const llm::Json property = scoreProperty();
  llm::JsonObject properties;
  llm::JsonArray required;
  required.reserve(categories.size());
  for (const auto &entry : categories) {
    // The end hint only affects speed: it helps when names arrive in ascending order, and another
    // order still gives the same object.
    properties.emplace_hint(properties.end(), entry.first.name, property);
    required.emplace_back(entry.first.name);
  }
  return llm::jsonObject({{"type", "object"},
                          {"properties", llm::Json(std::move(properties))},
                          {"required", llm::Json(std::move(required))},
                          {"additionalProperties", false}});
}

llm::Schema scoreSchema(const CategoryTexts &categories) {
  return llm::Schema{std::string(scoreSchemaName), std::string(scoreSchemaDescription),
                     scoreSchemaBody(categories)};
}

// Only the word for the error's kind is kept; whatever else the model's error carries does not
// reach the outcome.
ScreenError modelFailure(const llm::LlmError &error) {
  return ScreenError{std::string(llm::bridge::errorKindWord(error.errorKind))};
}

// ---- Model screener ---------------------------------------------------------------------

ScreenAsk askIgnoringStop(llm::Model model) {
  // The token is dropped, so a stop request does not interrupt a question already asked. Under
  // `timeLimited` the caller still gets its timeout, while the thread stays busy until the model
  // call returns.
  return [model = std::move(model)](const llm::Schema &schema,
                                    const std::vector<llm::Message> &messages,
                                    std::stop_token) { return model.modelAsk(schema, messages); };
}

llm::JsonResult<AnswerScores> parseAnswerScores(const llm::JsonCursor &value) {
  MV_TRY(object, llm::readObject(value, "a classifier's answer"));
  AnswerScores out;
  // Each member has to read as a number, even one that names no category, and a single bad member
  // fails the whole answer. Numeric members with unknown names are kept here and ignored by
  // `answerScores`.
  for (const auto &[key, member] : **object) {
    MV_TRY(number, parseDouble(value.at(key, member)));
    out.emplace_hint(out.end(), key, *number);
  }
  return out;
}

// Walks the categories asked for, not the answer's keys, so the result follows their order and
// extra keys do no harm. The first missing or out-of-range score fails the whole answer; no
// partial assessment is returned.
ScreenOutcome answerScores(const CategoryTexts &categories, const AnswerScores &answer) {
  Assessment out;
  out.reserve(categories.size());
  for (const auto &entry : categories) {
    const auto it = answer.find(entry.first.name);
    if (it == answer.end())
      return ScreenError{std::string(missingCategoryKind)};
    const double v = it->second;
    // Written so that not-a-number fails too; -0 passes as it is.
    if (!(v >= 0 && v <= 1))
      return ScreenError{std::string(scoreOutOfRangeKind)};
    out.emplace_back(entry.first, Score{v});
  }
  return out;
}

// A failed question and a reply that does not decode both become the error's kind word; only a
// decoded reply is checked for missing or out-of-range scores.
ScreenOutcome readAnswer(const CategoryTexts &categories, const llm::AskOutcome &result) {
  if (!result)
    return modelFailure(result.error());
  auto decoded = llm::decodeReply(parseAnswerScores, *result);
  if (!decoded)
    return modelFailure(decoded.error());
  return answerScores(categories, decoded->replyValue);
}

std::size_t conversationSize(const std::vector<llm::Message> &conversation) {
  std::size_t total = 0;
  for (const auto &m : conversation)
    total += llm::codePointCount(llm::messageText(m));
  return total;
}

namespace {

// Whether the texts hold more than `limit` characters, counting no further than needed.
bool largerThan(const std::vector<llm::Message> &conversation, std::int64_t limit) {
  // A negative limit refuses even an empty conversation, and must be caught before the cast, which
  // would turn it into a huge allowance.
  if (limit < 0)
    return true;
  auto left = static_cast<std::size_t>(limit);
  for (const auto &m : conversation) {
    const std::string &text = llm::messageText(m);
    if (llm::longerThan(text, left))
      return true;
    // Cannot wrap below zero, since a text longer than `left` has already returned. With a limit
    // of 10, texts of 6 and 4 leave 0 and pass; 6 and 5 fail at the second, as 5 exceeds the
    // remaining 4.
    left -= llm::codePointCount(text);
  }
  return false;
}

} // namespace

std::expected<ClassifierQuestion, ScreenError>
classifierQuestion(std::int64_t limit, const CategoryTexts &categories,
                   const std::vector<llm::Message> &conversation) {
  // Checked before any text is built. The limit counts message texts alone, so the question sent,
  // with role labels, fences and instructions, can be longer than it.
  if (largerThan(conversation, limit))
    return std::unexpected(ScreenError{std::string(tooLargeKind)});
  const std::string transcript = screenTranscript(conversation);
  const std::string fence = fenceFor(transcript);
  return ClassifierQuestion{scoreSchema(categories),
                            {
                                llm::System{classifierSystemText(categories)},
                                llm::User{classifierUserText(fence, transcript)},
                            }};
}

ScreenOutcome screenConversation(std::int64_t limit, const ScreenAsk &ask,
                                 const CategoryTexts &categories,
                                 const std::vector<llm::Message> &conversation,
                                 std::stop_token stop) {
  // An oversized conversation ends here, without `ask` being called.
  auto question = classifierQuestion(limit, categories, conversation);
  if (!question)
    return question.error();
  return readAnswer(categories, ask(question->schema, question->messages, std::move(stop)));
}

Screener modelScreener(std::int64_t limit, ScreenAsk ask, CategoryTexts categories) {
  return [limit, ask = std::move(ask), categories = std::move(categories)](
             const std::vector<llm::Message> &conversation, std::stop_token stop) {
    return screenConversation(limit, ask, categories, conversation, std::move(stop));
  };
}

// ---- Limits -----------------------------------------------------------------------------

std::int64_t modelScreenerLimit(const ModelSpec &spec, const Limits &limits) {
  // The screener's own limit replaces the shared one when set, but neither can exceed
  // `maxScreenCharacters`. A negative value passes through and makes `largerThan` refuse
  // everything.
  return std::min(spec.specLimit.value_or(limits.screenLimit), maxScreenCharacters);
}

// Without a timeout of its own, a model screener waits as long as a patterns screener, and
// `maxModelScreenerWait` is not applied to that value.
std::chrono::microseconds modelScreenerWait(const ModelSpec &spec, const Limits &limits) {
  if (!spec.specTimeout)
    return patternsScreenerWait(limits);
  // Compared before multiplying, so no count of seconds can overflow.
  const std::int64_t seconds = std::clamp<std::int64_t>(*spec.specTimeout, 0, 300);
  // After the clamp the product is at most 300,000,000 microseconds; a negative timeout has become
  // 0, which leaves no time to wait.
  return std::min(std::chrono::microseconds(seconds * 1'000'000), maxModelScreenerWait);
}

std::chrono::microseconds patternsScreenerWait(const Limits &limits) {
  return std::chrono::microseconds(microsecondsOf(limits.screenTimeout));
}

// ---- Time limit -------------------------------------------------------------------------

namespace {

// Where the screener's thread leaves its outcome; shared, so either side may end first.
struct OutcomeSlot {
  std::mutex mutex;
  std::condition_variable done;
  // Guarded by `mutex`. Empty means the screener has not finished, which is how the waiter tells a
  // spurious wake-up from a result.
  std::optional<ScreenOutcome> outcome;
};

} // namespace

// The action and the conversation are taken by value and moved into the thread's task, because
// that task may go on running after this function has returned a timeout.
ScreenOutcome timeLimited(std::chrono::microseconds wait, Screener action,
                          std::vector<llm::Message> conversation) {
  auto slot = std::make_shared<OutcomeSlot>();
  std::stop_source stop;
  try {
    // A thread kept for such work when one is idle: a new one may find no memory to work in.
    llm::onSpareThread([slot, stop = stop.get_token(), action = std::move(action),
                        conversation = std::move(conversation)] {
      ScreenOutcome outcome;
      // Turns anything the screener throws into an outcome, so the waiter is woken with an error
      // at once instead of waiting out the full time.
      try {
        outcome = action(conversation, stop);
      } catch (...) {
        outcome = ScreenError{std::string(exceptionKind)};
      }
      {
        const std::lock_guard lock(slot->mutex);
        slot->outcome = std::move(outcome);
      }
      slot->done.notify_all();
    });
  } catch (...) {
    // No thread could be had.
    return ScreenError{std::string(exceptionKind)};
  }
  std::unique_lock lock(slot->mutex);
  // The predicate is tested before waiting and again when time runs out, so an outcome that is
  // already stored counts even with a wait of zero. It is moved out while the lock is still held.
  if (slot->done.wait_for(lock, wait, [&] { return slot->outcome.has_value(); }))
    return std::move(*slot->outcome);
  // Stop callbacks run inside `request_stop` on this thread, so the lock is released first; the
  // screener's thread also needs it to store a late outcome, which nobody reads.
  lock.unlock();
  // The thread holds its own copies; it is done when the screener sees the stop or returns.
  stop.request_stop();
  return ScreenError{std::string(timedOutKind)};
}

// ---- Screeners of a request -------------------------------------------------------------

ScreenerGroups screenerGroups(const ScreenerMap &screeners, std::span<const std::string> names) {
  // Names keep their given order within each group, and a repeated name is listed again each time.
  // Any known screener that is not a patterns one counts as a model.
  ScreenerGroups out;
  for (const std::string &name : names) {
    const auto it = screeners.find(name);
    if (it == screeners.end())
      out.unknown.push_back(name);
    else if (std::holds_alternative<PatternsSpec>(it->second))
      out.patterns.push_back(name);
    else
      out.models.push_back(name);
  }
  return out;
}

void PrintTo(const ScreenOutcome &outcome, std::ostream *os) {
  llm::printShown(os, llm::show(outcome));
}

} // namespace gateway
