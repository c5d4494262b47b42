/*
 * Builds a snapshot of what sites may do and what is still waiting for a decision, and carries it
 * as JSON or as plain text. Events are folded into a `PermissionsHistory`; `buildPermissions`
 * joins that with the current `State` at a given time into one `Permissions`. From there
 * `permissionsToJson` writes the view and `parsePermissions` reads it back, while
 * `renderPermissions` prints it for a person. Writers and readers share one set of member names,
 * so a change to a record has to be made on both sides. The date-time reader serves the times
 * inside these records.
 */
#include "Gateway/Permissions.hpp"

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Decider/Step.hpp"
#include "Gateway/Event/Json.hpp"
#include "Gateway/Narrate.hpp"
#include "Llm/Profile.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"
#include "Support/Try.hpp"

namespace gateway {

using llm::Json;
using llm::JsonCursor;
using llm::JsonObject;
using llm::JsonResult;

namespace {

// The member names, shared by each record's reader and writer.
namespace key {
constexpr std::string_view backend = "backend";
constexpr std::string_view scope = "scope";
constexpr std::string_view lasting = "lasting";
constexpr std::string_view acceptance = "acceptance";
constexpr std::string_view origin = "origin";
constexpr std::string_view grants = "grants";
constexpr std::string_view blocked = "blocked";
constexpr std::string_view requests = "requests";
constexpr std::string_view lastUsed = "lastUsed";
constexpr std::string_view backends = "backends";
constexpr std::string_view since = "since";
constexpr std::string_view ref = "ref";
constexpr std::string_view configured = "configured";
constexpr std::string_view source = "source";
constexpr std::string_view locked = "locked";
constexpr std::string_view unsaved = "unsaved";
constexpr std::string_view sites = "sites";
constexpr std::string_view pending = "pending";
constexpr std::string_view asking = "asking";
} // namespace key

// ---- The date-time reader ---------------------------------------------------------------

struct TextCursor {
  // Borrowed, not copied: the text must outlive the cursor.
  std::string_view text;
  std::size_t pos = 0;

  // The end of the text reads as '\0', so callers can look ahead without a bounds check of their
  // own.
  char peek() const { return pos < text.size() ? text[pos] : '\0'; }
  bool isDigit() const { return peek() >= '0' && peek() <= '9'; }
  bool take(char c) {
    // `peek` gives '\0' at the end as well as for a real one; the position test keeps `take('\0')`
    // from stepping past the end.
    if (peek() != c || pos >= text.size())
      return false;
    ++pos;
    return true;
  }
  // Exactly `n` digits.
  bool digits(int n, unsigned &value) {
    // On failure the digits already read stay consumed and `value` holds a partial number, so a
    // caller has to give up, as the ones below do.
    value = 0;
    for (int i = 0; i < n; ++i) {
      if (!isDigit())
        return false;
      value = value * 10 + static_cast<unsigned>(peek() - '0');
      ++pos;
    }
    return true;
  }
};

std::unexpected<std::string> refused(std::string_view why) {
  return std::unexpected(std::string(why));
}

} // namespace

// Reads an optional sign, a year, "-MM-DD", "T" or a blank, "HH:MM", optional seconds with an
// optional fraction, and a required zone. The parts are checked from left to right and the first
// one that fails gives the reason. The result is in UTC; the zone that was written is not kept.
std::expected<UtcTime, std::string> parseDateTime(std::string_view text) {
  TextCursor r{text};
  bool negativeYear = false;
  if (r.take('-'))
    negativeYear = true;
  else
    r.take('+');
  std::int64_t year = 0;
  int yearDigits = 0;
  while (r.isDigit()) {
    // Fifteen digits keep the year far inside 64 bits, and leave room for its count of days: about
    // 3.7e17 at most, against a limit of 9.2e18.
    if (++yearDigits > 15)
      return refused("the year has more than fifteen digits");
    year = year * 10 + (r.peek() - '0');
    ++r.pos;
  }
  // Short years need leading zeros: "0026" is the year 26, and "26" is refused.
  if (yearDigits < 4)
    return refused("the year has fewer than four digits");
  if (negativeYear)
    year = -year;
  unsigned month = 0, dayOfMonth = 0, hour = 0, minute = 0, second = 0;
  if (!r.take('-') || !r.digits(2, month) || !r.take('-') || !r.digits(2, dayOfMonth))
    return refused("the date is not YYYY-MM-DD");
  if (month < 1 || month > 12)
    return refused("there is no month " + std::to_string(month));
  // The month is checked before this, so `daysInMonth` is asked only about months 1 to 12.
  if (dayOfMonth < 1 || dayOfMonth > daysInMonth(year, month))
    return refused("the month has no day " + std::to_string(dayOfMonth));
  if (!r.take('T') && !r.take(' '))
    return refused("the date is not followed by T or a blank");
  if (!r.digits(2, hour) || !r.take(':') || !r.digits(2, minute))
    return refused("the time of day is not HH:MM");
  if (hour > 23 || minute > 59)
    return refused("the time of day is out of range");
  std::int64_t fraction = 0;
  // Seconds may be missing: "07:08Z" is 07:08:00. A fraction is looked for only after seconds.
  if (r.take(':')) {
    // Below 61 with the fraction: second 60 is a leap second.
    if (!r.digits(2, second) || second > 60)
      return refused("the seconds are not two digits from 00 to 60");
    if (r.take('.')) {
      int n = 0;
      while (r.isDigit()) {
        // Twelve digits are whole picoseconds, the unit of the result. A finer fraction is
        // refused, not rounded.
        if (++n > 12)
          return refused("the fraction of the second has more than twelve digits");
        fraction = fraction * 10 + (r.peek() - '0');
        ++r.pos;
      }
      if (n == 0)
        return refused("the fraction of the second has no digits");
      // Scales a shorter fraction to picoseconds: ".5" is read as 5 with n = 1, and eleven
      // multiplications by ten make it 500000000000.
      for (; n < 12; ++n)
        fraction *= 10;
    }
  }
  std::int64_t offsetMinutes = 0;
  // Nothing to do for "Z": the condition has consumed it and the offset stays 0.
  if (r.take('Z')) {
  } else if (r.peek() == '+' || r.peek() == '-') {
    const bool behind = r.take('-');
    if (!behind)
      r.take('+');
    unsigned oh = 0, om = 0;
    if (!r.digits(2, oh))
      return refused("the zone's hours are not two digits");
    // Three forms are taken: "+01:00", "+0100" and "+01", the last with 0 minutes. A single digit
    // after the hours, as in "+010", is refused.
    if (r.take(':')) {
      if (!r.digits(2, om))
        return refused("the zone's minutes are not two digits");
    } else if (r.isDigit() && !r.digits(2, om)) {
      return refused("the zone's minutes are not two digits");
    }
    if (oh > 23 || om > 59)
      return refused("the zone is out of range");
    // "-01:30" gives -90. The cast comes before the sign is applied, because an unsigned product
    // times -1 would wrap to a huge number.
    offsetMinutes = (behind ? -1 : 1) * static_cast<std::int64_t>(oh * 60 + om);
  } else {
    return refused("the time has no zone (Z or an offset such as +01:00)");
  }
  // The whole text must be used up, so even a trailing blank is refused.
  if (r.pos != text.size())
    return refused("the zone is followed by more text");
  // The offset moves the hours and minutes into the neighbouring day where it must; the
  // seconds stay as given, so 00:59:60+01:00 is the leap second that ends the day before.
  std::int64_t minutes = static_cast<std::int64_t>(hour) * 60 + minute - offsetMinutes;
  std::int64_t day = daysFromCivil(year, month, dayOfMonth);
  // One step is enough: the offset is at most 1439 minutes either way, so `minutes` lies between
  // -1439 and 2878. 2026-03-01T00:30+01:00 gives -30, which becomes 1410, or 23:30 on 2026-02-28.
  if (minutes < 0) {
    minutes += 24 * 60;
    --day;
  } else if (minutes >= 24 * 60) {
    minutes -= 24 * 60;
    ++day;
  }
  // 23:59:60 gives 86400 seconds on the same day, one past the last ordinary second, so a leap
  // second at the end of a day does not turn into the next midnight. Even that many picoseconds,
  // 8.64e16, fits in 64 bits.
  return UtcTime{day, (minutes * 60 + second) * picosecondsPerSecond + fraction};
}

Json utcTimeToJson(const UtcTime &time) { return Json(utcTimeText(time)); }

// Takes every form `parseDateTime` does, not just the one `utcTimeToJson` writes. A value that is
// not a string and a string that is not a time fail with different messages.
JsonResult<UtcTime> readUtcTime(const JsonCursor &value) {
  const std::string *text = value.json().asString();
  if (!text)
    return std::unexpected(value.fail(llm::mismatchMessage("UTCTime", "String", value.json())));
  auto time = parseDateTime(*text);
  if (!time)
    return std::unexpected(value.fail("could not parse date: " + time.error()));
  return *time;
}

// ---- Writers ----------------------------------------------------------------------------

namespace {

// For members that are written even when there is no value. Others, such as `acceptance` and
// `lastUsed`, are left out of their object instead.
Json textOrNull(const std::optional<std::string> &text) {
  return text ? Json(*text) : Json(nullptr);
}

// Keeps the order of the values; an empty list becomes an empty array, not null.
template <class T, class F> Json arrayOf(const std::vector<T> &values, F &&one) {
  llm::JsonArray out;
  out.reserve(values.size());
  for (const T &v : values)
    out.push_back(one(v));
  return Json(std::move(out));
}

} // namespace

Json grantViewToJson(const GrantView &grant) {
  JsonObject o;
  o.emplace(key::backend, grant.gvBackend.text);
  o.emplace(key::scope, grant.gvScope.text);
  o.emplace(key::lasting, lastingToJson(grant.gvLasting));
  if (grant.gvAcceptance)
    o.emplace(key::acceptance, *grant.gvAcceptance);
  return Json(std::move(o));
}

Json grantViewsToJson(const std::vector<GrantView> &grants) {
  return arrayOf(grants, grantViewToJson);
}

// A site with no recorded use has no `lastUsed` member, but `requests` is still written, as 0.
Json siteViewToJson(const SiteView &site) {
  JsonObject o;
  o.emplace(key::origin, site.svOrigin.text());
  o.emplace(key::grants, grantViewsToJson(site.svGrants));
  o.emplace(key::blocked, site.svBlocked);
  if (site.svLastUsed)
    o.emplace(key::lastUsed, utcTimeToJson(*site.svLastUsed));
  o.emplace(key::requests, site.svRequests);
  return Json(std::move(o));
}

Json siteViewsToJson(const std::vector<SiteView> &sites) { return arrayOf(sites, siteViewToJson); }

Json pendingViewToJson(const PendingView &pending) {
  JsonObject o;
  o.emplace(key::origin, pending.pvOrigin.text());
  o.emplace(key::backends,
            arrayOf(pending.pvBackends, [](const BackendLabel &b) { return Json(b.text); }));
  o.emplace(key::since, utcTimeToJson(pending.pvSince));
  return Json(std::move(o));
}

Json pendingViewsToJson(const std::vector<PendingView> &pending) {
  return arrayOf(pending, pendingViewToJson);
}

Json askingViewToJson(const AskingView &asking) {
  JsonObject o;
  o.emplace(key::ref, asking.avRef.text);
  o.emplace(key::origin, asking.avOrigin.text());
  o.emplace(key::backend, asking.avBackend.text);
  o.emplace(key::since, utcTimeToJson(asking.avSince));
  return Json(std::move(o));
}

Json askingViewsToJson(const std::vector<AskingView> &asking) {
  return arrayOf(asking, askingViewToJson);
}

// All seven members are written every time; `source` and `locked` are null when the view has none.
Json permissionsToJson(const Permissions &view) {
  JsonObject o;
  o.emplace(key::configured, view.pConfigured);
  o.emplace(key::source, textOrNull(view.pSource));
  o.emplace(key::locked, textOrNull(view.pLocked));
  o.emplace(key::unsaved, view.pUnsaved);
  o.emplace(key::sites, siteViewsToJson(view.pSites));
  o.emplace(key::pending, pendingViewsToJson(view.pPending));
  o.emplace(key::asking, askingViewsToJson(view.pAsking));
  return Json(std::move(o));
}

// ---- Readers ----------------------------------------------------------------------------

namespace {

// Any text is accepted as a label; it is not compared with the configured backends.
JsonResult<BackendLabel> readLabel(const JsonCursor &value) {
  auto text = llm::readText(value);
  if (!text)
    return std::unexpected(std::move(text.error()));
  return BackendLabel{std::move(*text)};
}

JsonResult<ScopeName> readScopeName(const JsonCursor &value) {
  auto text = llm::readText(value);
  if (!text)
    return std::unexpected(std::move(text.error()));
  return ScopeName{std::move(*text)};
}

} // namespace

JsonResult<GrantView> parseGrantView(const JsonCursor &value) {
  // This line only makes sure that the value is an object; the members are read from `value`
  // itself. Each step returns its error at once, so the dereferences at the end happen only when
  // all of them succeeded.
  MV_TRY(object, llm::readObject(value, "grant"));
  MV_TRY(backend, readRequired(value, key::backend, readLabel));
  MV_TRY(scope, readRequired(value, key::scope, readScopeName));
  MV_TRY(lasting, readRequired(value, key::lasting, parseLasting));
  MV_TRY(acceptance, readOptionalMember(value, key::acceptance, llm::readText));
  return GrantView{std::move(*backend), std::move(*scope), *lasting, std::move(*acceptance)};
}

JsonResult<std::vector<GrantView>> parseGrantViewList(const JsonCursor &value) {
  return llm::readList<GrantView>(value, parseGrantView);
}

// Required here are the members that `siteViewToJson` always writes; `lastUsed`, which it may
// leave out, is optional. Keep the two in step when a member is added.
JsonResult<SiteView> parseSiteView(const JsonCursor &value) {
  MV_TRY(object, llm::readObject(value, "site"));
  MV_TRY(origin, readRequired(value, key::origin, parseOriginValue));
  MV_TRY(grants, readRequired(value, key::grants, parseGrantViewList));
  MV_TRY(blocked, readRequired(value, key::blocked, llm::readBool));
  MV_TRY(lastUsed, readOptionalMember(value, key::lastUsed, readUtcTime));
  MV_TRY(requests, readRequired(value, key::requests, llm::readInt64));
  return SiteView{std::move(*origin), std::move(*grants), *blocked, *lastUsed, *requests};
}

JsonResult<std::vector<SiteView>> parseSiteViewList(const JsonCursor &value) {
  return llm::readList<SiteView>(value, parseSiteView);
}

JsonResult<PendingView> parsePendingView(const JsonCursor &value) {
  MV_TRY(object, llm::readObject(value, "pending"));
  MV_TRY(origin, readRequired(value, key::origin, parseOriginValue));
  MV_TRY(backends, readRequired(value, key::backends, [](const JsonCursor &c) {
           return llm::readList<BackendLabel>(c, readLabel);
         }));
  MV_TRY(since, readRequired(value, key::since, readUtcTime));
  return PendingView{std::move(*origin), std::move(*backends), *since};
}

JsonResult<std::vector<PendingView>> parsePendingViewList(const JsonCursor &value) {
  return llm::readList<PendingView>(value, parsePendingView);
}

JsonResult<AskingView> parseAskingView(const JsonCursor &value) {
  MV_TRY(object, llm::readObject(value, "asking"));
  MV_TRY(ref, readRequired(value, key::ref, llm::readText));
  MV_TRY(origin, readRequired(value, key::origin, parseOriginValue));
  MV_TRY(backend, readRequired(value, key::backend, readLabel));
  MV_TRY(since, readRequired(value, key::since, readUtcTime));
  return AskingView{Ref{std::move(*ref)}, std::move(*origin), std::move(*backend), *since};
}

JsonResult<std::vector<AskingView>> parseAskingViewList(const JsonCursor &value) {
  return llm::readList<AskingView>(value, parseAskingView);
}

// `source` and `locked` are read as optional members because the writer gives null for a missing
// one.
JsonResult<Permissions> parsePermissions(const JsonCursor &value) {
  MV_TRY(object, llm::readObject(value, "permissions"));
  MV_TRY(configured, readRequired(value, key::configured, llm::readBool));
  MV_TRY(source, readOptionalMember(value, key::source, llm::readText));
  MV_TRY(locked, readOptionalMember(value, key::locked, llm::readText));
  MV_TRY(unsaved, readRequired(value, key::unsaved, llm::readBool));
  MV_TRY(sites, readRequired(value, key::sites, parseSiteViewList));
  MV_TRY(pending, readRequired(value, key::pending, parsePendingViewList));
  MV_TRY(asking, readRequired(value, key::asking, parseAskingViewList));
  // Positional: the values must stand in the order in which `Permissions` declares its fields.
  // `source` and `locked` have the same type, so swapping them would still compile.
  return Permissions{*configured,       std::move(*source),  std::move(*locked), *unsaved,
                     std::move(*sites), std::move(*pending), std::move(*asking)};
}

std::expected<Permissions, std::string> readPermissionsAnswer(std::string_view body) {
  return readAnswerBody(body, parsePermissions);
}

// ---- Building the view -------------------------------------------------------------------

std::optional<std::string> cannotSaveReason(const State &state) {
  // No lock gives no reason, and `buildPermissions` then leaves `pLocked` empty.
  // `renderPermissions` puts a full stop after the reason, so it has to read as the end of a
  // sentence without one.
  const auto lock = configurationLock(state);
  if (!lock)
    return std::nullopt;
  return lockReason(*lock);
}

namespace {

// Reduces a profile to its id, version and power, so that a needed profile and an accepted one can
// be printed in the same form.
llm::ProfileRef refOfProfile(const llm::Profile &profile) {
  return llm::ProfileRef{profile.profileId, profile.profileVersion, profile.profilePower};
}

} // namespace

std::optional<std::string> acceptanceWords(const Config *config, const Grant &grant) {
  // Without a configuration there is nothing to judge the grant by. The caller sees the same empty
  // result as for a grant that needs no acceptance.
  if (!config)
    return std::nullopt;
  // Each lambda names its return type because `std::visit` needs one common type, and `nullopt`
  // and a string literal would differ. An alternative without a lambda here does not compile, so a
  // new kind of acceptance cannot be forgotten.
  return std::visit(
      llm::overloaded{
          [](const Unneeded &) -> std::optional<std::string> { return std::nullopt; },
          [](const Current &) -> std::optional<std::string> { return "accepted"; },
          [](const NotAccepted &a) -> std::optional<std::string> {
            return "NEEDS ACCEPTANCE of " + llm::profileRefText(refOfProfile(a.needed));
          },
          [](const Stale &a) -> std::optional<std::string> {
            // Names both profiles, the accepted one first, so a person can see what changed since
            // they agreed.
            return "NEEDS ACCEPTANCE AGAIN: accepted " + llm::profileRefText(a.accepted) +
                   ", now " + llm::profileRefText(refOfProfile(a.needed));
          },
          [](const Unholdable &) -> std::optional<std::string> {
            return "CANNOT BE HELD at this scope";
          },
      },
      configGrantAcceptance(*config, grant));
}

// Adds to what `into` already holds, so a long history can be folded batch by batch. Feed the
// batches in order and each event once: a repeated batch would count its requests again, and the
// last `ConfigLoaded` seen decides the source.
void foldPermissionsHistory(PermissionsHistory &into, std::span<const Event> events) {
  for (const Event &e : events) {
    if (const auto *admitted = std::get_if<RequestAdmitted>(&e)) {
      // Each admitted request is one use at its own time. The first one for an origin creates the
      // entry; for later ones `try_emplace` leaves the entry alone and the use is merged into it.
      // Requests that were turned away are not counted.
      const Usage one{admitted->at, 1};
      auto [it, added] = into.phUsage.try_emplace(admitted->origin, one);
      if (!added)
        it->second = mergeUsage(it->second, one);
    } else if (const auto *loaded = std::get_if<ConfigLoaded>(&e)) {
      into.phSource = loaded->source;
    }
  }
}

PermissionsHistory permissionsHistory(std::span<const Event> events) {
  PermissionsHistory out;
  foldPermissionsHistory(out, events);
  return out;
}

// Changes neither the state nor the history. `now` decides which waiting requests and questions
// are still live, so the same state can give a shorter view later on.
Permissions buildPermissions(const UtcTime &now, const State &state,
                             const PermissionsHistory &history) {
  // May be null. The view is still built then: `siteStates` and `acceptanceWords` both take the
  // pointer, and the overlay can contribute sites of its own.
  const Config *config = state.stConfig.get();
  Permissions view;
  view.pConfigured = config != nullptr;
  // The source is known only from the history. With a configuration in the state but no
  // `ConfigLoaded` among the events, it stays empty and the text says "loaded" instead.
  if (history.phSource)
    view.pSource = sourcePhrase(*history.phSource);
  view.pLocked = cannotSaveReason(state);
  view.pUnsaved = hasUnsavedChanges(state);

  // `siteStates` decides which sites are listed; the history only adds usage to them. An origin
  // that appears only in the history gets no entry.
  for (const auto &[origin, site] : siteStates(config, state.stOverlay)) {
    SiteView sv{origin, {}, site.ssBlocked, std::nullopt, 0};
    sv.svGrants.reserve(site.ssGrants.size());
    for (const auto &[grant, lasting] : site.ssGrants)
      sv.svGrants.push_back(
          GrantView{grant.grantBackend, grant.grantScope, lasting, acceptanceWords(config, grant)});
    // Looked up with `find` because the history is const and an origin may be absent; the site
    // then keeps no last use and 0 requests.
    if (const auto used = history.phUsage.find(origin); used != history.phUsage.end()) {
      sv.svLastUsed = used->second.usageLastUsed;
      sv.svRequests = used->second.usageRequests;
    }
    view.pSites.push_back(std::move(sv));
  }

  // A waiting request past its deadline has lapsed, recorded or not.
  for (const auto &[origin, pending] : livePending(now, state))
    view.pPending.push_back(PendingView{origin, pending.pendingBackends, pending.pendingSince});

  for (const auto &[ref, asking] : liveQuestions(now, state))
    view.pAsking.push_back(
        AskingView{ref, asking.askingOrigin, asking.askingBackend, asking.askingSince});
  return view;
}

// Folds all the events on every call. A caller that keeps a `PermissionsHistory` up to date can
// use the other overload and fold only the new ones.
Permissions buildPermissions(const UtcTime &now, const State &state,
                             std::span<const Event> events) {
  return buildPermissions(now, state, permissionsHistory(events));
}

// ---- The text --------------------------------------------------------------------------

namespace {

void line(std::string &out) { out += '\n'; }

} // namespace

// Prints the state of the configuration first, then what waits for an answer, then the sites with
// their grants. Each line, the last one included, ends in a line break. Values go in as the view
// holds them, so any escaping has to happen on the view beforehand.
std::string renderPermissions(const Permissions &view) {
  std::string out;
  // An estimate to save reallocations: two sites and one waiting request reserve 256 + 96 * 3 =
  // 544 bytes. Grants are not counted, and the string grows when they need more.
  out.reserve(256 + 96 * (view.pSites.size() + view.pPending.size() + view.pAsking.size()));
  // Only this first line depends on the missing configuration; the sections below are printed all
  // the same.
  if (!view.pConfigured)
    out += "No configuration is loaded: every request is refused.";
  else {
    out += "Configuration: ";
    out += view.pSource ? *view.pSource : std::string("loaded");
  }
  line(out);
  if (view.pLocked) {
    out += "The configuration cannot be written: ";
    out += *view.pLocked;
    out += ". Changes cannot be saved.";
    line(out);
  }
  if (view.pUnsaved) {
    out += "There are changes that are not saved.";
    line(out);
  }
  // Speaks of listed sites only, so WAITING and ASKED lines can still follow it.
  if (view.pSites.empty()) {
    out += "No sites.";
    line(out);
  }
  for (const PendingView &p : view.pPending) {
    out += "WAITING ";
    out += p.pvOrigin.text();
    out += " asks for ";
    // Written out by hand because `joinedWith` takes strings and these are `BackendLabel` values.
    // Two backends read "guard, judge".
    for (std::size_t i = 0; i < p.pvBackends.size(); ++i) {
      if (i > 0)
        out += ", ";
      out += p.pvBackends[i].text;
    }
    out += ", since ";
    appendUtcTimeText(out, p.pvSince);
    out += "  (allow it, or block it for this run)";
    line(out);
  }
  // The ref is repeated inside the hint so that both commands can be typed just as they are shown.
  for (const AskingView &a : view.pAsking) {
    out += "ASKED ";
    out += a.avRef.text;
    out += ": ";
    out += a.avOrigin.text();
    out += " asks ";
    out += a.avBackend.text;
    out += ", since ";
    appendUtcTimeText(out, a.avSince);
    out += "  (marrowvane-gateway explain ";
    out += a.avRef.text;
    out += "; answer ";
    out += a.avRef.text;
    out += " yes or no)";
    line(out);
  }
  for (const SiteView &s : view.pSites) {
    out += s.svOrigin.text();
    if (s.svBlocked)
      out += "  BLOCKED";
    line(out);
    for (const GrantView &g : s.svGrants) {
      out += "  ";
      out += g.gvBackend.text;
      out += " (";
      out += g.gvScope.text;
      out += ")";
      // The note brings its own leading space, so none is added here. A saved grant with a current
      // acceptance ends in " (saved)  accepted".
      out += lastingNote(g.gvLasting);
      if (g.gvAcceptance) {
        out += "  ";
        out += *g.gvAcceptance;
      }
      line(out);
    }
    // The last use decides whether this line appears; without it the request count is not shown
    // either.
    if (s.svLastUsed) {
      out += "  used ";
      out += numberText(s.svRequests);
      out += " times, last ";
      appendUtcTimeText(out, *s.svLastUsed);
      line(out);
    }
  }
  return out;
}

// Takes the view by value, so the caller's own copy keeps the raw labels. It rewrites the backend
// labels of waiting requests and nothing else. Call it before `renderPermissions`: in the finished
// text, a line break inside a label could no longer be told from one that ends a line.
Permissions shownPermissions(Permissions view) {
  for (PendingView &p : view.pPending)
    for (BackendLabel &b : p.pvBackends)
      b.text = llm::shownOnOneLine(b.text);
  return view;
}

} // namespace gateway
