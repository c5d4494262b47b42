#pragma once

// The contents of the settings page's scope forms, held as texts exactly as typed or filled
// in, and the words that tie the page's forms to the readers of what they post.
//
// Other names of the same things: the fields sftName/sftPolicy/sftTools and
// tftGiven/tftPlaces are also called sfName/sfPolicy/sfTools and tfGiven/tfPlaces;
// `givenWord` is also givenValue and givenFormValue; `scopeToolTexts` is also
// toolFormsFromPowers and prefillFromPowers; `blankScopeForm` is the empty form text;
// `settingsPageHeaders` is pageHeaders without a nonce. The readers of what the forms post
// are in Gateway/Settings/Form.hpp.

#include "Gateway/Person/Page.hpp"
#include "Llm/Profile.hpp"
#include "Support/Show.hpp"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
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

// ---- The words of the page's forms ------------------------------------------------------
// Field names are compared with the posted names byte for byte: no trimming, no case folding.

inline constexpr std::string_view nameFieldName = "name";
inline constexpr std::string_view policyFieldName = "policy"; // empty or blank: no policy
inline constexpr std::string_view actionFieldName = "do";
inline constexpr std::string_view siteFieldName = "site";

// The names of a right's two fields: "given-" or "places-" followed by its word.
inline constexpr std::string_view givenFieldPrefix = "given-";
inline constexpr std::string_view placesFieldPrefix = "places-";
std::string givenFieldName(llm::CliTool tool);
std::string placesFieldName(llm::CliTool tool);

// The values of "do": a scope form's two, a site form's two.
inline constexpr std::string_view setAction = "set";
inline constexpr std::string_view removeAction = "remove";
inline constexpr std::string_view revokeAction = "revoke";
inline constexpr std::string_view blockAction = "block";

// The page's own path word: "/settings/" followed by the token.
inline constexpr std::string_view settingsPathWord = "settings";

// The query parameter that opens the page with a new scope's rights filled in.
inline constexpr std::string_view rightsQueryName = "rights";

// The page's own sentences. " takes no places" follows the word of a right given only in
// places that takes none.
inline constexpr std::string_view notThisPageText = "That is not something this page does.";
inline constexpr std::string_view takesNoPlacesText = " takes no places";
inline constexpr std::string_view configUnreadableText = "The configuration could not be read.";

// The body of the page's refusals (403, 404, 405).
inline constexpr std::string_view emptyBody = "";

// The value of "rights" as a list of powers: exactly one JSON value, with JSON white space
// around it, that is an array of powers; nothing for anything else.
std::optional<std::vector<llm::Power>> rightsQueryReader(std::string_view value);

// The headers of every answer of the settings page: the page headers without a nonce.
inline const person::PageHeaders &settingsPageHeaders() { return person::sharedPageHeaders(); }

// ---- The page's address -----------------------------------------------------------------

// "127.0.0.1:" and the port in decimal: the one Host value the page admits, and the host of
// its address (the port stands even where it is the scheme's usual one).
std::string pageHost(std::uint16_t port);

// "http://", the host, "/settings/" and the token: no trailing slash, no query.
std::string pageAddress(std::string_view host, std::string_view token);

// The address to open for a new scope giving these powers: the address itself for none, else
// with the one query parameter "rights" holding the powers' compact JSON, every byte outside
// the unreserved characters percent-encoded (a space is %20, never "+").
std::string pageAddressFor(std::string_view address, const std::vector<llm::Power> &powers);

} // namespace gateway::settings
