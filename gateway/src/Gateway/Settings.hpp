#pragma once

// The contents of the settings page's scope forms, held as texts exactly as typed or filled
// in, and the words that tie the page's forms to the readers of what they post.
//
// Other names of the same things: the fields sftName/sftPolicy/sftTools and
// tftGiven/tftPlaces are also called sfName/sfPolicy/sfTools and tfGiven/tfPlaces;
// `givenWord` is also givenValue and givenFormValue; `scopeToolTexts` is also
// toolFormsFromPowers and prefillFromPowers; `blankScopeForm` is the empty form text.

#include "Gateway/Person/Page.hpp"
#include "Llm/Profile.hpp"
#include "Support/Show.hpp"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::settings {

// A right's choice in a scope form; the order is the one in which the choices are offered and
// read.
enum class Given : std::uint8_t { NotGiven, GivenIn, GivenAnywhere };
BOOST_DESCRIBE_ENUM(Given, NotGiven, GivenIn, GivenAnywhere)

inline constexpr std::array<Given, 3> allGivens = {Given::NotGiven, Given::GivenIn,
                                                   Given::GivenAnywhere};

// The form word of a choice: "no", "in", "anywhere".
std::string_view givenWord(Given given);

// The first choice whose form word is exactly the text; NotGiven when none is.
Given givenFromWord(std::string_view word);

// One right's row of a scope form.
struct ToolFormText {
  Given tftGiven = Given::NotGiven;
  std::string tftPlaces; // one place a line
  bool operator==(const ToolFormText &) const = default;
};
MV_SHOW_RECORD(ToolFormText, (tftGiven, tftPlaces))

// A row for each right at most, in the order of the rights.
using ToolTexts = std::map<llm::CliTool, ToolFormText>;

// A scope form's contents.
struct ScopeFormText {
  std::string sftName;
  std::string sftPolicy; // empty for none
  ToolTexts sftTools;    // a right without a row is not given
  bool operator==(const ScopeFormText &) const = default;
};
void showsPrec(std::string &out, int d, const ScopeFormText &form);
void PrintTo(const ScopeFormText &form, std::ostream *os);

// The form with nothing filled in.
inline const ScopeFormText blankScopeForm{};

// The row of a right that has none, and of a right given anywhere.
inline const ToolFormText toolNotGiven{Given::NotGiven, ""};
inline const ToolFormText toolGivenAnywhere{Given::GivenAnywhere, ""};

// Read and Write act on places; Run and Web do not.
bool takesPlaces(llm::CliTool tool);

// Each place's text followed by a line feed, in the given order.
std::string placesText(const std::vector<llm::Path> &places);

// The rows that show a scope's rights: for each right, the reach its powers give it; a right
// given within no place has no row.
ToolTexts scopeToolTexts(const std::vector<llm::Power> &powers);

// The names of a right's two fields: "given-" or "places-" followed by its word.
inline constexpr std::string_view givenFieldPrefix = "given-";
inline constexpr std::string_view placesFieldPrefix = "places-";
std::string givenFieldName(llm::CliTool tool);
std::string placesFieldName(llm::CliTool tool);

// The headers of every answer of the settings page: the page headers without a nonce.
inline const person::PageHeaders &settingsPageHeaders() { return person::sharedPageHeaders(); }

} // namespace gateway::settings
