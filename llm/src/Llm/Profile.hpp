#pragma once

// Powers and profiles: what a backend may do on this computer, how that is written, read,
// narrowed and told to a person.

#include "Json.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace llm {

// ---- Records ----------------------------------------------------------------------------

// Where a place starts.
enum class Root { FromRoot, FromHome, FromWorkdir };
BOOST_DESCRIBE_ENUM(Root, FromRoot, FromHome, FromWorkdir)

// A place: a root and the folder names below it, outermost first. No segments is the root
// folder itself.
struct Path {
  Root pathRoot;
  std::vector<std::string> pathSegments;
  bool operator==(const Path &) const = default;
};
MV_SHOW_CONSTRUCTOR(Path, (pathRoot, pathSegments))

// Why a place text was refused.
enum class PathProblem {
  EmptyPath,
  RelativePath,
  OtherUsersHome,
  ParentSegment,
  // A character below U+0020 or U+007F: it could cut the place short on its way to the file
  // system or change what a person is shown.
  ControlCharacter,
};
BOOST_DESCRIBE_ENUM(PathProblem, EmptyPath, RelativePath, OtherUsersHome, ParentSegment,
                    ControlCharacter)

// A tool a backend may use; the order of the values is the tool order.
enum class CliTool : std::uint8_t { ReadFiles, WriteFiles, RunCommands, UseWeb };
BOOST_DESCRIBE_ENUM(CliTool, ReadFiles, WriteFiles, RunCommands, UseWeb)

// Where a power applies.
struct Anywhere {
  bool operator==(const Anywhere &) const = default;
};
MV_SHOW_CONSTRUCTOR(Anywhere, ())
struct Within {
  std::vector<Path> withinPlaces;
  bool operator==(const Within &) const = default;
};
MV_SHOW_CONSTRUCTOR(Within, (withinPlaces))
using Reach = std::variant<Anywhere, Within>;

// One right: a tool with its reach.
struct Power {
  CliTool powerTool;
  Reach powerReach;
  bool operator==(const Power &) const = default;
};
MV_SHOW_CONSTRUCTOR(Power, (powerTool, powerReach))

// What a backend runs with.
struct Profile {
  std::string profileId;
  std::int64_t profileVersion;
  std::vector<Power> profilePower;
  bool operator==(const Profile &) const = default;
};
MV_SHOW_RECORD(Profile, (profileId, profileVersion, profilePower))

// A profile as recorded: its three fields copied unchanged.
struct ProfileRef {
  std::string refProfile;
  std::int64_t refVersion;
  std::vector<Power> refPower;
  bool operator==(const ProfileRef &) const = default;
};
MV_SHOW_RECORD(ProfileRef, (refProfile, refVersion, refPower))

// How a backend's profile follows from the granted powers. No equality: it can hold an
// operation.
struct Fixed {
  Profile fixedProfile;
};
struct Narrowable {
  // Pure: equal lists give equal profiles.
  std::function<Profile(const std::vector<Power> &)> narrowableProfile;
};
using Runs = std::variant<Fixed, Narrowable>;

// What the site that asks can learn through a backend.
struct AnyFile {
  bool operator==(const AnyFile &) const = default;
};
MV_SHOW_CONSTRUCTOR(AnyFile, ())
struct FilesIn {
  std::vector<Path> filesInPlaces;
  bool operator==(const FilesIn &) const = default;
};
MV_SHOW_CONSTRUCTOR(FilesIn, (filesInPlaces))
using Disclosure = std::variant<AnyFile, FilesIn>;

inline constinit const Profile serverProfile{"server", 1, {}};
inline constinit const Path workdirPlace{Root::FromWorkdir, {}};

bool eqProfile(const Profile &a, const Profile &b);
bool eqProfileRef(const ProfileRef &a, const ProfileRef &b);

// The profile a backend runs with when `granted` is granted.
Profile runsProfile(const Runs &runs, const std::vector<Power> &granted);

// True when the powers hold at least one power.
bool hasPowers(const Profile &profile);
bool hasPowers(const ProfileRef &ref);

// ---- Tool words -------------------------------------------------------------------------

// "Read", "Write", "Run", "Web".
std::string_view toolWord(CliTool tool);
// Exact and case-sensitive.
std::optional<CliTool> toolFromWord(std::string_view word);

inline constexpr std::string_view knownToolsText = "; there are Read Write Run Web";
inline constexpr std::array<CliTool, 4> allTools = {CliTool::ReadFiles, CliTool::WriteFiles,
                                                    CliTool::RunCommands, CliTool::UseWeb};

int toolNumber(CliTool tool);
// A position from 0 to 3; any other is a programming error and stops the program.
CliTool toolAt(int position);

// ---- Places -----------------------------------------------------------------------------

// A place text ("/srv/data", "~/notes", "workdir/out") as a place, or why it is refused.
[[nodiscard]] std::expected<Path, PathProblem> parsePlace(std::string_view text);

// The sentence that refuses `text` for `problem`.
std::string pathProblemText(std::string_view text, PathProblem problem);

// The place in its place syntax: the one written form of a place.
std::string placeText(const Path &place);

// The place for a person: "its own folder" for the bare working folder, else its text.
std::string placePhrase(const Path &place);

// ---- JSON form of a power ---------------------------------------------------------------

// A power from a tool and its place texts; no list is anywhere. A refusal is a sentence.
[[nodiscard]] std::expected<Power, std::string>
powerFromTool(CliTool tool, const std::optional<std::vector<std::string>> &places);

// One power object ({"tool": ..., "in": [...]}) and an array of them.
[[nodiscard]] JsonResult<Power> parsePower(const JsonCursor &value);
[[nodiscard]] JsonResult<std::vector<Power>> parsePowerList(const JsonCursor &value);

// The writer: as a JSON value, and as the compact bytes of that value.
Json powerToJson(const Power &power);
std::string powerToEncoding(const Power &power);
Json powersToJson(const std::vector<Power> &powers);
std::string powersToEncoding(const std::vector<Power> &powers);

// ---- Texts of a power -------------------------------------------------------------------

inline constexpr std::string_view placeSeparator = " in ";
inline constexpr std::string_view listSeparator = ", ";
inline constexpr std::string_view anywherePhrase = " anywhere on this computer";
inline constexpr std::string_view readFilesPhrase = "read files";
inline constexpr std::string_view writeFilesPhrase = "create and change files";

// The compact JSON text of a power: {"in":["~/notes"],"tool":"Read"}.
std::string powerJsonText(const Power &power);

// The compact text: "Read", "Read in ~/notes, /etc".
std::string powerText(const Power &power);

// The power in plain words: "read files in ~/notes, its own folder".
std::string describePower(const Power &power);

// ---- Profile references in JSON ---------------------------------------------------------

Json profileRefToJson(const ProfileRef &ref);
[[nodiscard]] JsonResult<ProfileRef> parseProfileRef(const JsonCursor &value);

// One power from a JSON text; a refusal is the reader's message ("Error in $: ...").
[[nodiscard]] std::expected<Power, std::string> powerFromText(std::string_view text);

// One power from its compact text ("Read in ~/notes, workdir").
[[nodiscard]] std::expected<Power, std::string> powerFromCompactText(std::string_view text);

// ---- Narrowing --------------------------------------------------------------------------

// Same root, and a's segments a prefix of b's.
bool placeContains(const Path &a, const Path &b);

// The reach the powers give the listed tools.
Reach reachOf(const std::vector<CliTool> &tools, const std::vector<Power> &powers);

// Whether the powers give the tool: anywhere, or within at least one place. A power with no
// places gives nothing.
bool grantsTool(const std::vector<Power> &powers, CliTool tool);

// Without later repeats and without places another place holds; order kept.
std::vector<Path> normalisePlaces(const std::vector<Path> &places);

// Whether the granted powers allow every wanted power.
bool narrowPowers(const std::vector<Power> &granted, const std::vector<Power> &wanted);

// Whether a allows strictly less than b.
bool narrowerThan(const std::vector<Power> &a, const std::vector<Power> &b);

// Same id, same version, and the first allows all the second's powers.
bool profileCovers(const Profile &first, const Profile &second);
bool profileCovers(const ProfileRef &first, const ProfileRef &second);

// The profile the backend runs with under `rights`, when `limit` allows it.
std::optional<Profile> profileWithin(const Runs &runs, const std::vector<Power> &rights,
                                     const std::vector<Power> &limit);

std::vector<Path> placesOutsideWorkdir(const std::vector<Path> &places);

// What the site that asks can learn; nothing when it can learn no file of the person's.
std::optional<Disclosure> disclosureOf(const std::vector<Power> &powers);
std::optional<Disclosure> profileDisclosure(const Profile &profile);

// ---- Places on disk ---------------------------------------------------------------------

// base + ("/" + segment) for each segment; nothing is cleaned.
std::string appendSegments(const std::vector<std::string> &segments, std::string_view base);

// The folder path of a place, given the home folder and the working folder.
std::string placePath(std::string_view home, std::string_view workdir, const Path &place);

std::vector<std::string> commonSegments(const std::vector<std::string> &a,
                                        const std::vector<std::string> &b);

// The deepest place that holds every place; none for no places or mixed roots.
std::optional<Path> commonPlace(const std::vector<Path> &places);

// ---- Telling a profile to a person ------------------------------------------------------

// "server version 1", "files version 3, using Read in ~/docs; Web".
std::string profileRefText(const ProfileRef &ref);

// The id and version, what it can use, and what the asking site can learn.
std::vector<std::string> profileLines(const Profile &profile);
std::string canUseSentence(const std::vector<Power> &powers);
std::string disclosureSentence(const Disclosure &disclosure);

} // namespace llm
