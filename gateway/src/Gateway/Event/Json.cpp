/*
 * Writes lastings, answers, speakers, sources, attempts and conversations as JSON and reads them
 * back, and maps refusals to and from their words. For lastings, answers and speakers, the reader
 * is handed the same word function the writer uses, so the two directions cannot drift apart.
 * Lastings, attempts and turns are first tried against the raw JSON; when that quick look does not
 * succeed, the value is read again step by step through its cursor, and that second pass produces
 * the failure. Apart from constants built on first use, the only state kept between calls is a
 * small cache of parsed origins, one per thread.
 */
#include "Gateway/Event/Json.hpp"

#include "Llm/Json.hpp"
#include "Support/Overloaded.hpp"
#include "Support/PerThread.hpp"

#include <array>

namespace gateway {

using llm::Json;
using llm::JsonCursor;
using llm::JsonResult;

namespace {

// Indexed by the numeric value of `Refusal`, so the order must match the enum: `Blocked` is 2 and
// finds "blocked". Reordering either one alone would silently change the words.
constexpr std::array<std::string_view, 5> refusalWords = {
    "not-configured", "unknown-site", "blocked", "not-granted", "needs-acceptance"};
// Spelled out because `allValues` accepts only the four types of the `EventEnum` concept, and
// `Refusal` is not among them. A new refusal has to be added here too, or its word will not be
// read back.
constexpr std::array<Refusal, 5> allRefusals = {Refusal::NotConfigured, Refusal::UnknownSite,
                                                Refusal::Blocked, Refusal::NotGranted,
                                                Refusal::NeedsAcceptance};

// `word` is the writer's own function from value to text, and reading searches for the value whose
// text matches. The list of candidates is built once per instantiation.
template <class E, class Word>
JsonResult<E> readWord(std::string_view label, Word word, const JsonCursor &value) {
  // Every value from the first to the last, in declared order.
  static const std::vector<E> values = allValues<E>();
  return llm::enumFromJson(label, values, word, value);
}

} // namespace

std::string_view lastingText(Lasting lasting) {
  return lasting == Lasting::ThisRun ? thisRunText : persistedText;
}

std::string_view answerText(AskAnswer answer) {
  switch (answer) {
  case AskAnswer::AskAllowed:
    return allowedAnswerText;
  case AskAnswer::AskDenied:
    return deniedAnswerText;
  // The last case leaves the switch so that every path returns a value; the lapsed text is
  // therefore also the result for a value outside the enum.
  case AskAnswer::AskLapsed:
    break;
  }
  return lapsedAnswerText;
}

std::string_view speakerText(Speaker speaker) {
  switch (speaker) {
  case Speaker::SystemSpeaker:
    return systemSpeakerText;
  case Speaker::UserSpeaker:
    return userSpeakerText;
  case Speaker::AssistantSpeaker:
    break;
  }
  return assistantSpeakerText;
}

Json lastingToJson(Lasting lasting) {
  // Both values are built once and copied out on each call.
  static const Json thisRun{thisRunText};
  static const Json persisted{persistedText};
  return lasting == Lasting::ThisRun ? thisRun : persisted;
}

Json answerToJson(AskAnswer answer) { return Json(answerText(answer)); }
Json speakerToJson(Speaker speaker) { return Json(speakerText(speaker)); }

// The two known words are settled by plain comparison. Anything else, a non-string included, goes
// on to `readWord`, which decides the result.
JsonResult<Lasting> parseLasting(const JsonCursor &value) {
  if (const std::string *word = value.json().asString()) {
    if (*word == thisRunText)
      return Lasting::ThisRun;
    if (*word == persistedText)
      return Lasting::Persisted;
  }
  return readWord<Lasting>("a lasting", lastingText, value);
}
JsonResult<AskAnswer> parseAnswer(const JsonCursor &value) {
  return readWord<AskAnswer>("an answer", answerText, value);
}
JsonResult<Speaker> parseSpeaker(const JsonCursor &value) {
  return readWord<Speaker>("a speaker", speakerText, value);
}

// The index is not checked, so the argument must be one of the five declared values.
std::string_view refusalWord(Refusal refusal) {
  return refusalWords[static_cast<std::size_t>(refusal)];
}

std::optional<Refusal> refusalFromWord(std::string_view word) {
  return llm::enumFromWord(allRefusals, refusalWord, word);
}

// Parses an origin, remembering the last eight texts this thread parsed successfully. Failures are
// not remembered, so a bad text is parsed anew each time.
std::expected<Origin, std::string> originOfText(const std::string &text) {
  struct Entry {
    std::string text;
    // Empty marks an unused slot. Without that test an empty text would match a fresh slot, whose
    // `text` is empty as well.
    std::optional<Origin> origin;
  };
  struct Cache {
    std::array<Entry, 8> entries;
    std::size_t next = 0;
  };
  // May be null, in which case the text is simply parsed with no caching.
  Cache *cache = llm::PerThread<Cache>::get();
  if (cache)
    for (const Entry &entry : cache->entries)
      if (entry.origin && entry.text == text)
        return *entry.origin;
  auto origin = parseOrigin(text);
  if (origin && cache) {
    cache->entries[cache->next] = Entry{text, *origin};
    // Slots are replaced in order of insertion, and a hit does not move `next`. After eight
    // insertions it goes from 7 to (7 + 1) % 8 = 0, so the ninth new text overwrites the oldest.
    cache->next = (cache->next + 1) % cache->entries.size();
  }
  return origin;
}

// ---- Source -----------------------------------------------------------------------------

Json sourceToJson(const Source &source) {
  // A file becomes an object and the built-in configuration a bare string, so a file whose path
  // happens to equal the built-in word is still read back as a file.
  return std::visit(llm::overloaded{
                        [](const FromFile &f) {
                          return llm::jsonObject({{"file", f.path}});
                        },
                        [](const BuiltIn &) { return Json(builtInWord); },
                    },
                    source);
}

JsonResult<Source> parseSource(const JsonCursor &value) {
  const Json &json = value.json();
  if (const std::string *s = json.asString(); s && *s == builtInWord)
    return BuiltIn{};
  // A string other than the built-in word also ends here, reported as a mismatch with an object.
  if (!json.isObject())
    return std::unexpected(value.fail(llm::mismatchMessage("source", "Object", json)));
  auto file = llm::requiredKey(value, fileKey);
  if (!file)
    return std::unexpected(file.error());
  auto path = llm::readText(*file);
  if (!path)
    return std::unexpected(path.error());
  return FromFile{std::move(*path)};
}

// ---- Attempt ----------------------------------------------------------------------------

Json attemptToJson(const Attempt &attempt) {
  return std::visit(
      llm::overloaded{
          [](const FromOrigin &a) {
            return llm::jsonObject({{"origin", a.origin.text()}});
          },
          [](const NoOrigin &) {
            return llm::jsonObject({{"kind", noOriginWord}});
          },
          [](const BadHost &) {
            return llm::jsonObject({{"kind", badHostWord}});
          },
          [](const MalformedOrigin &) {
            return llm::jsonObject({{"kind", malformedOriginWord}});
          },
          [](const AskedForNothing &a) {
            return llm::jsonObject({{"origin", a.origin.text()}, {"kind", askedForNothingWord}});
          },
      },
      attempt);
}

JsonResult<Attempt> parseAttempt(const JsonCursor &value) {
  // The most common form, an unlisted site's origin alone, read without building places.
  if (const llm::JsonObject *o = value.json().asObject()) {
    const auto origin = o->find(lineOriginKey);
    const auto kind = o->find(lineKindKey);
    // A null kind counts as absent. If the origin is not a string or does not parse, nothing is
    // returned yet: the full reading below meets the same value again and reports it with its
    // place.
    if (origin != o->end() && (kind == o->end() || kind->second.isNull()))
      if (const std::string *text = origin->second.asString())
        if (auto parsed = originOfText(*text))
          return FromOrigin{std::move(*parsed)};
  }
  auto object = llm::readObject(value, "attempt");
  if (!object)
    return std::unexpected(object.error());
  std::optional<Origin> origin;
  if (auto at = llm::optionalKey(value, lineOriginKey)) {
    auto o = parseOriginValue(*at);
    if (!o)
      return std::unexpected(o.error());
    origin = std::move(*o);
  }
  std::optional<std::string> kind;
  if (auto at = llm::optionalKey(value, lineKindKey)) {
    auto k = llm::readText(*at);
    if (!k)
      return std::unexpected(k.error());
    kind = std::move(*k);
  }
  // Origin and kind are judged together: an origin alone is `FromOrigin`, an origin with the
  // asked-for-nothing word is `AskedForNothing`, and the other three words count only without an
  // origin. An origin combined with the no-origin word, an unknown word, or neither key falls
  // through to the failure at the end.
  if (origin) {
    if (!kind)
      return FromOrigin{std::move(*origin)};
    if (*kind == askedForNothingWord)
      return AskedForNothing{std::move(*origin)};
  } else if (kind) {
    if (*kind == noOriginWord)
      return NoOrigin{};
    if (*kind == badHostWord)
      return BadHost{};
    if (*kind == malformedOriginWord)
      return MalformedOrigin{};
  }
  return std::unexpected(value.fail(std::string(notAnAttempt)));
}

// ---- Conversation -----------------------------------------------------------------------

Json turnToJson(const Turn &turn) {
  llm::JsonObject object;
  object.emplace(roleKey, speakerToJson(turn.turnSpeaker));
  object.emplace(contentKey, Json(turn.turnContent));
  return Json(std::move(object));
}

Json conversationToJson(const std::vector<Turn> &conversation) {
  llm::JsonArray array;
  array.reserve(conversation.size());
  for (const Turn &turn : conversation)
    array.push_back(turnToJson(turn));
  return Json(std::move(array));
}

namespace {

// The turn when it is well formed, without building a place: a history holds many turns.
std::optional<Turn> plainTurn(const Json &value) {
  // An empty result says only that the quick reading failed, not why; callers must then use the
  // cursor to find the reason.
  const llm::JsonObject *object = value.asObject();
  if (!object)
    return std::nullopt;
  const auto role = object->find(roleKey);
  const auto content = object->find(contentKey);
  if (role == object->end() || content == object->end())
    return std::nullopt;
  const std::string *word = role->second.asString();
  const std::string *text = content->second.asString();
  if (!word || !text)
    return std::nullopt;
  for (Speaker speaker : {Speaker::SystemSpeaker, Speaker::UserSpeaker, Speaker::AssistantSpeaker})
    if (speakerText(speaker) == *word)
      return Turn{speaker, *text};
  return std::nullopt;
}

} // namespace

JsonResult<Turn> parseTurn(const JsonCursor &value) {
  if (auto turn = plainTurn(value.json()))
    return std::move(*turn);
  // From here on the checks run in a fixed order, object, role, then content, so a turn with
  // several defects reports the first of them.
  auto object = llm::readObject(value, "turn");
  if (!object)
    return std::unexpected(object.error());
  auto role = llm::requiredKey(value, roleKey);
  if (!role)
    return std::unexpected(role.error());
  auto speaker = parseSpeaker(*role);
  if (!speaker)
    return std::unexpected(speaker.error());
  const Json *content = value.json().find(contentKey);
  // `requiredKey` is called just for its failure: the key is known to be missing, which is what
  // makes taking `error()` valid.
  if (!content)
    return std::unexpected(llm::requiredKey(value, contentKey).error());
  if (const std::string *text = content->asString())
    return Turn{*speaker, *text};
  // The content is not a string here, so `readText` is called for the failure it gives, placed at
  // the content key.
  return std::unexpected(llm::readText(value.at(contentKey, *content)).error());
}

// All or nothing: if elements 0 and 1 are good and 2 is bad, the result is the failure for 2 and
// the two turns are dropped. An empty array gives an empty conversation.
JsonResult<std::vector<Turn>> parseConversation(const JsonCursor &value) {
  auto array = llm::readArray(value);
  if (!array)
    return std::unexpected(array.error());
  std::vector<Turn> out;
  out.reserve((*array)->size());
  for (std::size_t i = 0; i < (*array)->size(); ++i) {
    const Json &element = (**array)[i];
    if (auto turn = plainTurn(element)) {
      out.push_back(std::move(*turn));
      continue;
    }
    // The cursor for an element, carrying its index, is made only once the quick reading has
    // failed.
    auto turn = parseTurn(value.at(i, element));
    if (!turn)
      return std::unexpected(turn.error());
    out.push_back(std::move(*turn));
  }
  return out;
}

} // namespace gateway
