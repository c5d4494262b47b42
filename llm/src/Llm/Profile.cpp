/*
 * Turns texts and JSON into places, powers and profile references, writes them back, and decides
 * whether one set of powers fits inside another. Both the JSON reader and the compact-text reader
 * end in powerFromTool, which calls parsePlace on each place, so one set of rules covers both
 * forms. Narrowing works on those parsed places by comparing roots and segments as text, without
 * touching the disk. profileWithin joins the two halves: it builds a backend's profile and gives
 * it back only if the limit allows it. The rest puts the same values into sentences for a person.
 * No state is kept between calls.
 */
#include "Llm/Profile.hpp"

#include "Llm/Json.hpp"
#include "Support/Fatal.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace llm {

namespace {

// Indexed by the numeric value of CliTool, so the order here must match the enum. A new tool also
// needs a place in allTools and knownToolsText, and a higher bound in toolAt.
constexpr std::array<std::string_view, 4> toolWords = {"Read", "Write", "Run", "Web"};

// Takes an unsigned char because a plain char may be signed: a UTF-8 byte such as 0xC3 would then
// be negative and count as below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The separator goes before every item but the first, so an empty list gives an empty text and one
// item gives no separator.
template <class T, class F>
std::string joined(const std::vector<T> &items, std::string_view separator, F text) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += separator;
    out += text(items[i]);
  }
  return out;
}

// The pieces of a text between separators; n separators give n + 1 pieces.
std::vector<std::string_view> cut(std::string_view text, char separator) {
  // The pieces are views into the caller's text and last only as long as it does. Empty pieces are
  // kept: "/srv/data" gives "", "srv" and "data", and an empty text gives one empty piece.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Looks for ".." between backslashes as well, so "a\..\b", which is a single piece when cut at
// "/", is refused too. A name that merely contains dots, such as "a..b", passes.
bool hasParentPart(std::string_view piece) {
  if (piece == "..")
    return true;
  if (piece.find('\\') == std::string_view::npos)
    return false;
  for (const auto part : cut(piece, '\\'))
    if (part == "..")
      return true;
  return false;
}

// Used in sentences for a person. The JSON writers call placeText directly, so that parsePlace can
// read the same place back from what they write.
std::string shownPlace(const Path &place) { return shownOnOneLine(placeText(place)); }

} // namespace

// ---- Records ----------------------------------------------------------------------------

bool eqProfile(const Profile &a, const Profile &b) { return a == b; }
bool eqProfileRef(const ProfileRef &a, const ProfileRef &b) { return a == b; }

// A Fixed profile ignores the granted powers altogether, so a caller that must respect a limit has
// to check the result, as profileWithin does.
Profile runsProfile(const Runs &runs, const std::vector<Power> &granted) {
  return std::visit(overloaded{
                        [](const Fixed &f) { return f.fixedProfile; },
                        [&](const Narrowable &n) { return n.narrowableProfile(granted); },
                    },
                    runs);
}

// Counts entries, not reach: a power within an empty list of places makes this true, while
// grantsTool says such a power gives nothing.
bool hasPowers(const Profile &profile) { return !profile.profilePower.empty(); }
bool hasPowers(const ProfileRef &ref) { return !ref.refPower.empty(); }

// ---- Tool words -------------------------------------------------------------------------

std::string_view toolWord(CliTool tool) { return toolWords[static_cast<std::size_t>(tool)]; }

// Compares with the words toolWord gives, so reading and writing share one table. "read" and "Read
// " both find nothing; callers trim first if they want to allow spaces.
std::optional<CliTool> toolFromWord(std::string_view word) {
  for (const CliTool tool : allTools)
    if (toolWord(tool) == word)
      return tool;
  return std::nullopt;
}

int toolNumber(CliTool tool) { return static_cast<int>(tool); }

// Checked before the cast, since a CliTool outside the four values would make toolWord read past
// its table.
CliTool toolAt(int position) {
  if (position < 0 || position > 3)
    fatal("toolAt",
          fmt::format("CliTool has no value at position {}; positions are 0 to 3", position));
  return static_cast<CliTool>(position);
}

// ---- Places -----------------------------------------------------------------------------

std::expected<Path, PathProblem> parsePlace(std::string_view text) {
  // Tested first because cut would turn an empty text into one empty piece, and the text would
  // then be refused as relative instead of empty.
  if (text.empty())
    return std::unexpected(PathProblem::EmptyPath);
  // Control bytes are the same in UTF-8 as the code points; they never occur inside a
  // longer sequence.
  for (const char c : text)
    if (isControl(static_cast<unsigned char>(c)))
      return std::unexpected(PathProblem::ControlCharacter);

  // The ".." check covers the whole text before the root is chosen, so "../x" is refused for its
  // parent part and not for being relative. Resolving ".." is not an option here: placeContains
  // compares segments only, and "~/notes/../x" would seem to lie inside "~/notes".
  const auto pieces = cut(text, '/');
  for (const auto piece : pieces)
    if (hasParentPart(piece))
      return std::unexpected(PathProblem::ParentSegment);

  // The order of the tests matters: "~" and "~/..." must be taken before the wider "~" test, which
  // leaves only forms like "~bob". "workdir" counts only as a whole first piece, so "workdirs/out"
  // is relative.
  Root root;
  bool dropFirst = false;
  if (text == "~" || text.starts_with("~/")) {
    root = Root::FromHome;
    dropFirst = true;
  } else if (text.starts_with("~")) {
    return std::unexpected(PathProblem::OtherUsersHome);
  } else if (text == "workdir" || text.starts_with("workdir/")) {
    root = Root::FromWorkdir;
    dropFirst = true;
  } else if (text.starts_with("/")) {
    root = Root::FromRoot;
  } else {
    return std::unexpected(PathProblem::RelativePath);
  }

  Path place{root, {}};
  // Empty and "." pieces are dropped so that each place has one list of segments: "~//notes/./a/"
  // becomes the home root with "notes" and "a". Equality and prefix tests on segments rely on
  // this.
  for (const auto piece : pieces) {
    if (piece.empty() || piece == ".")
      continue;
    // For "~" and "workdir" the first piece that is not skipped is the root word itself, already
    // held in root. It is dropped once only, so "workdir/workdir" keeps one segment named
    // "workdir".
    if (dropFirst) {
      dropFirst = false;
      continue;
    }
    place.pathSegments.emplace_back(piece);
  }
  return place;
}

// The refused text is quoted through shownOnOneLine because it may hold the very control
// characters it was refused for.
std::string pathProblemText(std::string_view text, PathProblem problem) {
  switch (problem) {
  case PathProblem::EmptyPath:
    return "a place is empty";
  case PathProblem::RelativePath:
    return "the place " + shownOnOneLine(text) + " is relative; start it with /, ~ or workdir";
  case PathProblem::OtherUsersHome:
    return "the place " + shownOnOneLine(text) + " is another user's home; only ~ is read";
  case PathProblem::ParentSegment:
    return "the place " + shownOnOneLine(text) + " has .. in it";
  case PathProblem::ControlCharacter:
    return "the place " + shownOnOneLine(text) + " has a control character in it";
  }
  return {};
}

// The inverse of parsePlace for places that came from it. Only the bare root needs its own case:
// with no segments the loop adds no slash, and "/" would come out as an empty text.
std::string placeText(const Path &place) {
  std::string out;
  switch (place.pathRoot) {
  case Root::FromRoot:
    if (place.pathSegments.empty())
      return "/";
    break;
  case Root::FromHome:
    out = "~";
    break;
  case Root::FromWorkdir:
    out = "workdir";
    break;
  }
  for (const auto &segment : place.pathSegments) {
    out += '/';
    out += segment;
  }
  return out;
}

// Only the bare working folder gets the phrase; a folder below it, such as "workdir/out", is shown
// as its text.
std::string placePhrase(const Path &place) {
  if (place == workdirPlace)
    return "its own folder";
  return shownPlace(place);
}

// ---- JSON form of a power ---------------------------------------------------------------

std::expected<Power, std::string>
powerFromTool(CliTool tool, const std::optional<std::vector<std::string>> &places) {
  // No list and an empty list are kept apart: no list means anywhere, while an empty one is
  // refused further down. Treating them alike would turn "nowhere" into "everywhere".
  if (!places)
    return Power{tool, Anywhere{}};
  // Refused rather than ignored, so that nobody believes a command or the web is held to a folder.
  // describePower relies on this when it words these two tools without a reach.
  if (tool == CliTool::RunCommands || tool == CliTool::UseWeb)
    return std::unexpected(std::string(toolWord(tool)) +
                           " takes no places yet; give it without them");
  if (places->empty())
    return std::unexpected(std::string(toolWord(tool)) +
                           " in no place gives nothing; leave it out");
  Within within;
  within.withinPlaces.reserve(places->size());
  // The first refused place refuses the whole power; dropping it quietly would grant something
  // other than what was asked.
  for (const auto &text : *places) {
    auto place = parsePlace(text);
    if (!place)
      return std::unexpected(pathProblemText(text, place.error()));
    within.withinPlaces.push_back(std::move(*place));
  }
  return Power{tool, std::move(within)};
}

JsonResult<Power> parsePower(const JsonCursor &value) {
  // The checks run from the outside in and stop at the first failure: object, keys, tool, places.
  // That order decides which message a text with several mistakes gets.
  if (auto object = readObject(value, "a right"); !object)
    return std::unexpected(object.error());
  if (auto keys = onlyKeys("a right", {"tool", "in"}, value); !keys)
    return std::unexpected(keys.error());
  auto toolValue = requiredKey(value, "tool");
  if (!toolValue)
    return std::unexpected(toolValue.error());
  auto word = readText(*toolValue);
  if (!word)
    return std::unexpected(word.error());

  // Every place must be a string before the word is looked up or any place is judged.
  std::optional<std::vector<std::string>> places;
  // Without an "in" value places stays unset, which powerFromTool reads as anywhere. An array sets
  // it before the loop, so "in":[] arrives as an empty list and is refused there.
  if (auto in = optionalKey(value, "in")) {
    auto array = readArray(*in);
    if (!array)
      return std::unexpected(array.error());
    places.emplace();
    places->reserve((*array)->size());
    for (std::size_t i = 0; i < (*array)->size(); ++i) {
      // The cursor is moved to item i, so a failure is reported at that item and not at the list.
      auto text = readText(in->at(i, (**array)[i]));
      if (!text)
        return std::unexpected(text.error());
      places->push_back(std::move(*text));
    }
  }

  const auto tool = toolFromWord(*word);
  if (!tool)
    return std::unexpected(value.fail("there is no tool called " + shownOnOneLine(*word) +
                                      std::string(knownToolsText)));
  // powerFromTool gives a bare sentence, since the compact reader uses it too. Here it is wrapped
  // by the cursor of the whole power, so a bad place is reported at the power object.
  auto power = powerFromTool(*tool, places);
  if (!power)
    return std::unexpected(value.fail(std::move(power.error())));
  return std::move(*power);
}

JsonResult<std::vector<Power>> parsePowerList(const JsonCursor &value) {
  return readList<Power>(value, parsePower);
}

Json powerToJson(const Power &power) {
  JsonObject object;
  object.emplace("tool", Json(toolWord(power.powerTool)));
  // An empty list is still written as "in":[]. Leaving the key out would make the power read back
  // as one that reaches anywhere.
  if (const auto *within = std::get_if<Within>(&power.powerReach)) {
    JsonArray in;
    in.reserve(within->withinPlaces.size());
    for (const auto &place : within->withinPlaces)
      in.emplace_back(placeText(place));
    object.emplace("in", std::move(in));
  }
  return object;
}

namespace {

// The compact writing of `powerToJson`, straight to bytes: "in" sorts before "tool".
void encodePower(std::string &out, const Power &power) {
  // Must stay in step with powerToJson: a key added there has to be added here too, in its sorted
  // position, or the two forms stop agreeing.
  out += '{';
  if (const auto *within = std::get_if<Within>(&power.powerReach)) {
    out += "\"in\":[";
    for (std::size_t i = 0; i < within->withinPlaces.size(); ++i) {
      if (i > 0)
        out += ',';
      writeJsonString(out, placeText(within->withinPlaces[i]));
    }
    // The comma can be written without a test because "tool" always follows.
    out += "],";
  }
  out += "\"tool\":";
  writeJsonString(out, toolWord(power.powerTool));
  out += '}';
}

} // namespace

std::string powerToEncoding(const Power &power) {
  std::string out;
  encodePower(out, power);
  return out;
}

Json powersToJson(const std::vector<Power> &powers) {
  JsonArray array;
  array.reserve(powers.size());
  for (const auto &power : powers)
    array.push_back(powerToJson(power));
  return array;
}

// Writes the powers in the order given, with no sorting or merging, so equal sets in a different
// order give different bytes. An empty list gives "[]".
std::string powersToEncoding(const std::vector<Power> &powers) {
  std::string out = "[";
  for (std::size_t i = 0; i < powers.size(); ++i) {
    if (i > 0)
      out += ',';
    encodePower(out, powers[i]);
  }
  out += ']';
  return out;
}

// ---- Profile references in JSON ---------------------------------------------------------

Json profileRefToJson(const ProfileRef &ref) {
  JsonObject object;
  object.emplace("profile", Json(ref.refProfile));
  object.emplace("version", Json(ref.refVersion));
  // An empty list is left out, and parseProfileRef reads a missing "power" as an empty list, so
  // the reference comes back the same. The meaning differs from a missing "in": here absence is no
  // power at all.
  if (!ref.refPower.empty())
    object.emplace("power", powersToJson(ref.refPower));
  return object;
}

JsonResult<ProfileRef> parseProfileRef(const JsonCursor &value) {
  if (auto object = readObject(value, "a profile"); !object)
    return std::unexpected(object.error());
  if (auto keys = onlyKeys("a profile", {"profile", "version", "power"}, value); !keys)
    return std::unexpected(keys.error());
  auto idValue = requiredKey(value, "profile");
  if (!idValue)
    return std::unexpected(idValue.error());
  auto id = readText(*idValue);
  if (!id)
    return std::unexpected(id.error());
  auto versionValue = requiredKey(value, "version");
  if (!versionValue)
    return std::unexpected(versionValue.error());
  auto version = readInt64(*versionValue);
  if (!version)
    return std::unexpected(version.error());
  // The default covers only a missing key. A list with one bad power refuses the whole reference.
  auto powers = readOptional(value, "power", std::vector<Power>{}, parsePowerList);
  if (!powers)
    return std::unexpected(powers.error());
  return ProfileRef{std::move(*id), *version, std::move(*powers)};
}

// Reads one JSON value from the front, then the power, and only then looks at what follows. A text
// with both a bad power and trailing characters therefore gets the message about the power.
std::expected<Power, std::string> powerFromText(std::string_view text) {
  std::string_view rest;
  auto json = parseJsonPrefix(text, &rest);
  if (!json)
    return std::unexpected(std::move(json.error().message));
  auto power = parsePower(JsonCursor(*json));
  if (!power)
    return std::unexpected(power.error().text());
  if (!isJsonWhiteSpaceOnly(rest))
    return std::unexpected(std::string("Trailing garbage"));
  return std::move(*power);
}

// ---- Texts of a power -------------------------------------------------------------------

std::string powerJsonText(const Power &power) { return powerToEncoding(power); }

std::string powerText(const Power &power) {
  std::string out(toolWord(power.powerTool));
  if (const auto *within = std::get_if<Within>(&power.powerReach)) {
    out += placeSeparator;
    out += joined(within->withinPlaces, listSeparator, shownPlace);
  }
  return out;
}

std::string describePower(const Power &power) {
  std::string out;
  // Running commands and using the web return at once, with no reach in the wording. The two file
  // tools leave the switch with their phrase, and the reach is added below.
  switch (power.powerTool) {
  case CliTool::RunCommands:
    return "run any command on this computer";
  case CliTool::UseWeb:
    return "use the web";
  case CliTool::ReadFiles:
    out = readFilesPhrase;
    break;
  case CliTool::WriteFiles:
    out = writeFilesPhrase;
    break;
  }
  std::visit(overloaded{
                 [&](const Anywhere &) { out += anywherePhrase; },
                 [&](const Within &w) {
                   out += placeSeparator;
                   out += joined(w.withinPlaces, listSeparator, placePhrase);
                 },
             },
             power.powerReach);
  return out;
}

std::expected<Power, std::string> powerFromCompactText(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // The first " in " splits the text, so "Read in /a in b" is the place "/a in b". With none,
  // substr takes the whole text as the tool word.
  const std::size_t at = trimmed.find(placeSeparator);
  const std::string_view toolPart = trimmed.substr(0, at);
  const auto tool = toolFromWord(toolPart);
  if (!tool)
    return std::unexpected("there is no tool called " + shownOnOneLine(toolPart) +
                           std::string(knownToolsText));
  // A bare "Read" means anywhere, so it must be passed on as no list and not as an empty one.
  if (at == std::string_view::npos)
    return powerFromTool(*tool, std::nullopt);
  std::vector<std::string> places;
  // Every comma ends a place, so a folder name with a comma needs the JSON form. Blank pieces are
  // skipped: "Read in ~/a,, /etc" gives two places, while "Read in ," gives an empty list, which
  // powerFromTool refuses.
  for (const auto piece : cut(trimmed.substr(at + placeSeparator.size()), ',')) {
    const auto place = trim(piece);
    if (!place.empty())
      places.emplace_back(place);
  }
  return powerFromTool(*tool, places);
}

// ---- Narrowing --------------------------------------------------------------------------

bool placeContains(const Path &a, const Path &b) {
  // Roots are compared as they are, since the real home and working folders are not known here:
  // "/" does not contain "~/notes", even though it does on disk.
  if (a.pathRoot != b.pathRoot)
    return false;
  // Needed before std::equal, which reads as many segments of b as a has and would run past the
  // end of a shorter b. Whole segments are compared, so "/srv/a" does not contain "/srv/ab".
  if (a.pathSegments.size() > b.pathSegments.size())
    return false;
  return std::equal(a.pathSegments.begin(), a.pathSegments.end(), b.pathSegments.begin());
}

// Joins the reach of all powers whose tool is listed. One that reaches anywhere settles the
// answer; if no power matches, the result is Within with no places, which means no reach.
Reach reachOf(const std::vector<CliTool> &tools, const std::vector<Power> &powers) {
  std::vector<Path> places;
  for (const auto &power : powers) {
    if (std::find(tools.begin(), tools.end(), power.powerTool) == tools.end())
      continue;
    if (std::holds_alternative<Anywhere>(power.powerReach))
      return Anywhere{};
    const auto &within = std::get<Within>(power.powerReach).withinPlaces;
    places.insert(places.end(), within.begin(), within.end());
  }
  return Within{normalisePlaces(places)};
}

bool grantsTool(const std::vector<Power> &powers, CliTool tool) {
  for (const auto &power : powers)
    if (power.powerTool == tool) {
      const auto *within = std::get_if<Within>(&power.powerReach);
      if (!within || !within->withinPlaces.empty())
        return true;
    }
  return false;
}

std::vector<Path> normalisePlaces(const std::vector<Path> &places) {
  // Sorted by root and segments, the places a place holds follow it directly, so one pass
  // finds every repeat and every place inside another without comparing all pairs: a page
  // can send many places.
  std::vector<std::size_t> order(places.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Path &pa = places[a], &pb = places[b];
    if (pa.pathRoot != pb.pathRoot)
      return pa.pathRoot < pb.pathRoot;
    return pa.pathSegments < pb.pathSegments;
  });
  // With ~/a/b, /etc, ~/a, ~/a the sorted order is /etc, ~/a, ~/a, ~/a/b. The first two become
  // holders in turn, the repeat and ~/a/b fall under the second, and /etc and ~/a remain.
  std::vector<bool> keep(places.size(), false);
  std::optional<std::size_t> holder;
  for (const std::size_t i : order) {
    // Equal places sort in their order of coming, so the holder is the first of its kind.
    if (holder && placeContains(places[*holder], places[i]))
      continue;
    keep[i] = true;
    holder = i;
  }
  std::vector<Path> kept;
  // Walks the original positions, not the sorted ones, so the places come out in the order they
  // were given. This is why indices were sorted and not the places.
  for (std::size_t i = 0; i < places.size(); ++i)
    if (keep[i])
      kept.push_back(places[i]);
  return kept;
}

namespace {

// Places ordered by root, then segment by segment: a place comes directly before the places
// it holds, so in a list where no place holds another, the one place that can hold a given
// place is the last one not after it.
bool placeBefore(const Path &a, const Path &b) {
  if (a.pathRoot != b.pathRoot)
    return a.pathRoot < b.pathRoot;
  return a.pathSegments < b.pathSegments;
}

// The list must be sorted by placeBefore and free of places inside one another. With ~/a and ~/b,
// the place ~/a/x falls between them and is tested against ~/a. If ~/a/b were in the list too,
// ~/a/c would be tested against that and wrongly refused.
bool heldBySorted(const std::vector<Path> &sorted, const Path &place) {
  const auto after = std::upper_bound(sorted.begin(), sorted.end(), place, placeBefore);
  return after != sorted.begin() && placeContains(*std::prev(after), place);
}

} // namespace

bool narrowPowers(const std::vector<Power> &granted, const std::vector<Power> &wanted) {
  // The granted reach of each tool is worked out once and its places sorted, so that long
  // lists on both sides (a page's request against powers a person accepted from a page) cost
  // no more than sorting them. Nothing set means the tool's reach is not yet known.
  std::array<std::optional<Reach>, allTools.size()> reaches;
  for (const auto &w : wanted) {
    auto &reach = reaches[static_cast<std::size_t>(toolNumber(w.powerTool))];
    if (!reach) {
      // reachOf has already removed nested places, which heldBySorted needs, but it keeps the
      // order of coming, so the sort must follow.
      reach = reachOf({w.powerTool}, granted);
      if (auto *within = std::get_if<Within>(&*reach))
        std::sort(within->withinPlaces.begin(), within->withinPlaces.end(), placeBefore);
    }
    if (std::holds_alternative<Anywhere>(*reach))
      continue;
    const auto *wantedWithin = std::get_if<Within>(&w.powerReach);
    // A wish for anywhere is met only by a grant of anywhere. Even "Read in /" does not allow
    // plain "Read".
    if (wantedWithin == nullptr)
      return false;
    const auto &grantedPlaces = std::get<Within>(*reach).withinPlaces;
    // Each wanted place must lie within one granted place. An empty wanted list asks for nothing
    // and passes, even when the tool is not granted.
    for (const auto &place : wantedWithin->withinPlaces)
      if (!heldBySorted(grantedPlaces, place))
        return false;
  }
  return true;
}

// The second test makes it strict: "Read in ~/notes" is narrower than "Read", but two lists that
// allow each other, even if written differently, are not narrower either way.
bool narrowerThan(const std::vector<Power> &a, const std::vector<Power> &b) {
  return narrowPowers(b, a) && !narrowPowers(a, b);
}

bool profileCovers(const Profile &first, const Profile &second) {
  return first.profileId == second.profileId && first.profileVersion == second.profileVersion &&
         narrowPowers(first.profilePower, second.profilePower);
}

bool profileCovers(const ProfileRef &first, const ProfileRef &second) {
  return first.refProfile == second.refProfile && first.refVersion == second.refVersion &&
         narrowPowers(first.refPower, second.refPower);
}

std::optional<Profile> profileWithin(const Runs &runs, const std::vector<Power> &rights,
                                     const std::vector<Power> &limit) {
  // The limit is checked against the profile that results, not against the rights, because a Fixed
  // profile may hold powers the rights lack. A profile beyond the limit is refused whole, not cut
  // down.
  Profile p = runsProfile(runs, rights);
  if (!narrowPowers(limit, p.profilePower))
    return std::nullopt;
  return p;
}

std::vector<Path> placesOutsideWorkdir(const std::vector<Path> &places) {
  std::vector<Path> out;
  // Decided by the root alone: a place written from "/" or "~" counts as outside even if it leads
  // to the working folder on disk.
  for (const auto &p : places)
    if (p.pathRoot != Root::FromWorkdir)
      out.push_back(p);
  return out;
}

std::optional<Disclosure> disclosureOf(const std::vector<Power> &powers) {
  // Only the Read powers count here; Write, Run and Web add nothing to the result. With no Read
  // power the reach has no places, so the answer is nothing, the same as for reading in the
  // working folder alone.
  const Reach r = reachOf({CliTool::ReadFiles}, powers);
  if (std::holds_alternative<Anywhere>(r))
    return AnyFile{};
  auto outside = placesOutsideWorkdir(std::get<Within>(r).withinPlaces);
  if (outside.empty())
    return std::nullopt;
  return FilesIn{std::move(outside)};
}

std::optional<Disclosure> profileDisclosure(const Profile &profile) {
  return disclosureOf(profile.profilePower);
}

// ---- Places on disk ---------------------------------------------------------------------

std::string appendSegments(const std::vector<std::string> &segments, std::string_view base) {
  // The base is used as given: "/home/u" with "notes" gives "/home/u/notes", and a base that ends
  // in a slash would give two in a row.
  std::string out(base);
  for (const auto &segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string placePath(std::string_view home, std::string_view workdir, const Path &place) {
  switch (place.pathRoot) {
  case Root::FromRoot:
    // An empty base with no segments would give an empty path, so the root folder is named here.
    // With segments, the empty base gives the leading slash by itself.
    if (place.pathSegments.empty())
      return "/";
    return appendSegments(place.pathSegments, "");
  case Root::FromHome:
    return appendSegments(place.pathSegments, home);
  case Root::FromWorkdir:
    return appendSegments(place.pathSegments, workdir);
  }
  return {};
}

std::vector<std::string> commonSegments(const std::vector<std::string> &a,
                                        const std::vector<std::string> &b) {
  // Given both ends, mismatch stops at the shorter list, so either may be empty or a prefix of the
  // other. What lies before the stop is the common part.
  const auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  (void)bi;
  return {a.begin(), ai};
}

std::optional<Path> commonPlace(const std::vector<Path> &places) {
  if (places.empty())
    return std::nullopt;
  // Starts from the first place and shortens it with each further one. "/srv/a/x" and "/srv/a/y"
  // give "/srv/a"; "/srv" and "/etc" share only the root and give "/", which is still an answer.
  Path common = places.front();
  for (std::size_t i = 1; i < places.size(); ++i) {
    if (places[i].pathRoot != common.pathRoot)
      return std::nullopt;
    common.pathSegments = commonSegments(common.pathSegments, places[i].pathSegments);
  }
  return common;
}

// ---- Telling a profile to a person ------------------------------------------------------

std::string profileRefText(const ProfileRef &ref) {
  std::string out = shownOnOneLine(ref.refProfile) + " version " + std::to_string(ref.refVersion);
  // Powers are parted by "; " because powerText already uses ", " between places.
  if (!ref.refPower.empty()) {
    out += ", using ";
    out += joined(ref.refPower, "; ", powerText);
  }
  return out;
}

std::string canUseSentence(const std::vector<Power> &powers) {
  if (powers.empty())
    return "can use: nothing";
  return "can use: " + joined(powers, "; ", powerText);
}

std::string disclosureSentence(const Disclosure &disclosure) {
  std::string out =
      "the site that asks writes the question and reads the answer, so it can learn what ";
  std::visit(overloaded{
                 [&](const AnyFile &) { out += "any file you can read holds"; },
                 [&](const FilesIn &f) {
                   out += "the files in ";
                   out += joined(f.filesInPlaces, listSeparator, shownPlace);
                   out += " hold";
                 },
             },
             disclosure);
  return out;
}

// The id goes through shownOnOneLine, so each entry is meant as one line. The third line appears
// only when there is something to disclose, so callers get two or three lines.
std::vector<std::string> profileLines(const Profile &profile) {
  std::vector<std::string> lines;
  lines.push_back(shownOnOneLine(profile.profileId) + ", version " +
                  std::to_string(profile.profileVersion));
  lines.push_back(canUseSentence(profile.profilePower));
  if (const auto disclosure = profileDisclosure(profile))
    lines.push_back(disclosureSentence(*disclosure));
  return lines;
}

} // namespace llm
