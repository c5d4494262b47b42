/*
 * Checks the text side of the settings page: how a scope's powers become form rows, how the form's
 * words and field names are spelt, and how powers travel in the page address. The helpers place,
 * within and anywhere build the powers that the cases compare. The address test closes the loop:
 * powers are written into a query, the query is decoded and read, and the rows must equal those
 * made straight from the powers. The tests share no state.
 */
#include "Gateway/Settings.hpp"

#include "Gateway/Form.hpp"
#include "Gateway/Settings/Form.hpp"

#include <gtest/gtest.h>

namespace gateway::settings {
namespace {

using llm::CliTool;

// A text that does not parse is recorded as a failure showing that text, and the workdir place
// stands in for it, so that the test goes on instead of reading an empty optional.
llm::Path place(std::string_view text) {
  auto p = llm::parsePlace(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(llm::workdirPlace);
}

// Places keep the order in which they are listed. An empty list gives a power with no places,
// which is not the same as Anywhere.
llm::Power within(CliTool tool, std::initializer_list<std::string_view> places) {
  llm::Within w;
  for (auto p : places)
    w.withinPlaces.push_back(place(p));
  return {tool, w};
}

llm::Power anywhere(CliTool tool) { return {tool, llm::Anywhere{}}; }

TEST(Given, FormWordsBothWays) {
  EXPECT_EQ(givenWord(Given::NotGiven), "no");
  EXPECT_EQ(givenWord(Given::GivenIn), "in");
  EXPECT_EQ(givenWord(Given::GivenAnywhere), "anywhere");
  // Goes over allGivens, so a value added to that list is checked for its round trip without a
  // change here.
  for (Given g : allGivens)
    EXPECT_EQ(givenFromWord(givenWord(g)), g);
  // Reading is exact: another case, a space at either end or an unknown word falls back to
  // NotGiven.
  for (std::string_view other : {"", "In", "in ", " anywhere", "ANYWHERE", "yes", "given"})
    EXPECT_EQ(givenFromWord(other), Given::NotGiven) << other;
  EXPECT_EQ(llm::show(Given::GivenIn), "GivenIn");
}

TEST(ScopeFormText, TheBlankFormAndItsTextForm) {
  EXPECT_EQ(blankScopeForm, (ScopeFormText{"", "", {}}));
  // The leading space of the name has to come through show unchanged.
  const ScopeFormText form{" a", "", {{CliTool::UseWeb, toolGivenAnywhere}}};
  EXPECT_EQ(llm::show(form), "ScopeFormText {sftName = \" a\", sftPolicy = \"\", sftTools = "
                             "fromList [(UseWeb,ToolFormText {tftGiven = GivenAnywhere, "
                             "tftPlaces = \"\"})]}");
}

TEST(PlacesText, OnePlaceALineInTheGivenOrder) {
  EXPECT_EQ(placesText({}), "");
  // Each place ends with a newline, the last one included, so no places give an empty text rather
  // than a blank line.
  EXPECT_EQ(placesText({place("/")}), "/\n");
  EXPECT_EQ(placesText({place("~")}), "~\n");
  // Nothing is sorted: ~/b stays ahead of /a.
  EXPECT_EQ(placesText({place("~/b"), place("/a"), place("workdir/x")}), "~/b\n/a\nworkdir/x\n");
}

TEST(ScopeToolTexts, TheRowsOfAScopesRights) {
  struct Case {
    std::vector<llm::Power> powers;
    ToolTexts rows;
  };
  const Case cases[] = {
      {{}, {}},
      {{within(CliTool::ReadFiles, {"/etc", "~/notes"}), anywhere(CliTool::UseWeb)},
       {{CliTool::ReadFiles, {Given::GivenIn, "/etc\n~/notes\n"}},
        {CliTool::UseWeb, toolGivenAnywhere}}},
      // Anywhere wins over places for the same right.
      {{within(CliTool::WriteFiles, {"/a"}), anywhere(CliTool::WriteFiles)},
       {{CliTool::WriteFiles, toolGivenAnywhere}}},
      // A folder and one inside it, and a place named twice, give one line each.
      {{within(CliTool::ReadFiles, {"~/a", "~/a/b"}), within(CliTool::ReadFiles, {"~/a", "/c"})},
       {{CliTool::ReadFiles, {Given::GivenIn, "~/a\n/c\n"}}}},
      // No place gives no row.
      {{within(CliTool::ReadFiles, {})}, {}},
      // The keys follow the rights, not the powers.
      {{anywhere(CliTool::UseWeb), within(CliTool::WriteFiles, {"workdir"})},
       {{CliTool::WriteFiles, {Given::GivenIn, "workdir\n"}},
        {CliTool::UseWeb, toolGivenAnywhere}}},
      // Places for a right that takes none are shown as they are.
      {{within(CliTool::RunCommands, {"/bin"})},
       {{CliTool::RunCommands, {Given::GivenIn, "/bin\n"}}}},
  };
  // The powers are printed on a mismatch, since every case fails at the same source line.
  for (const auto &c : cases)
    EXPECT_EQ(scopeToolTexts(c.powers), c.rows) << llm::show(c.powers);
}

TEST(FieldNames, PrefixAndWord) {
  // The part after the prefix is the word that the rights query uses for the tool, as in
  // "tool":"Read".
  EXPECT_EQ(givenFieldName(CliTool::ReadFiles), "given-Read");
  EXPECT_EQ(placesFieldName(CliTool::WriteFiles), "places-Write");
  EXPECT_EQ(givenFieldName(CliTool::UseWeb), "given-Web");
  // Only the two file rights take places. scopeToolTexts does not filter by this: RunCommands with
  // /bin still gives a row above.
  EXPECT_TRUE(takesPlaces(CliTool::ReadFiles));
  EXPECT_TRUE(takesPlaces(CliTool::WriteFiles));
  EXPECT_FALSE(takesPlaces(CliTool::RunCommands));
  EXPECT_FALSE(takesPlaces(CliTool::UseWeb));
}

TEST(FieldNames, TheFormsWords) {
  EXPECT_EQ(nameFieldName.size(), 4u);
  EXPECT_EQ(policyFieldName.size(), 6u);
  EXPECT_EQ(allGivens.front(), Given::NotGiven);
  EXPECT_EQ(allGivens.back(), Given::GivenAnywhere);
  // A map keyed by right goes in the order of the rights, however it was filled.
  const ToolTexts rows{{CliTool::UseWeb, toolNotGiven}, {CliTool::ReadFiles, toolNotGiven}};
  EXPECT_EQ(rows.begin()->first, CliTool::ReadFiles);
  EXPECT_EQ(rows.rbegin()->first, CliTool::UseWeb);
}

TEST(RightsQueryReader, AnArrayOfPowersOrNothing) {
  // An empty array is a successful reading of no powers and stays distinct from nullopt, which
  // means that the text was refused.
  EXPECT_EQ(rightsQueryReader("[]"), std::vector<llm::Power>{});
  // A tool without an "in" member reads as Anywhere, and white space around the array is allowed.
  EXPECT_EQ(rightsQueryReader(" [{\"tool\":\"Read\",\"in\":[\"~/notes\"]},{\"tool\":\"Run\"}]\n"),
            (std::vector<llm::Power>{within(CliTool::ReadFiles, {"~/notes"}),
                                     anywhere(CliTool::RunCommands)}));
  // One bad element refuses the whole array: the good Read power ahead of the unknown Fly is not
  // kept. Anything but white space after the array refuses it too.
  for (std::string_view bad :
       {"", "\"Read\"", "{\"tool\":\"Read\"}", "1", "[1]",
        "[{\"tool\":\"Read\"},{\"tool\":\"Fly\"}]", "not json", "[] []", "[]x"})
    EXPECT_EQ(rightsQueryReader(bad), std::nullopt) << bad;
}

TEST(PageAddress, HostAndAddressWithTheRightsQuery) {
  EXPECT_EQ(pageHost(1), "127.0.0.1:1");
  EXPECT_EQ(pageHost(80), "127.0.0.1:80");
  EXPECT_EQ(pageHost(65535), "127.0.0.1:65535");
  const std::string address = pageAddress(pageHost(80), "00ff");
  EXPECT_EQ(address, "http://127.0.0.1:80/settings/00ff");
  // Without powers the address stays bare, with no empty rights parameter.
  EXPECT_EQ(pageAddressFor(address, {}), address);
  EXPECT_EQ(pageAddressFor(address, {anywhere(CliTool::ReadFiles)}),
            address + "?rights=%5B%7B%22tool%22%3A%22Read%22%7D%5D");

  // Spaces, slashes, plus signs and letters beyond ASCII come out escaped byte by byte, and
  // the page's own reading of its query finds the same powers again.
  const std::vector<llm::Power> powers{within(CliTool::WriteFiles, {"~/a b+c/\xc3\xa9t\xc3\xa9"}),
                                       anywhere(CliTool::UseWeb)};
  const std::string opened = pageAddressFor(address, powers);
  const std::string query = opened.substr(address.size());
  // The "in" member comes before "tool" because JSON members are written in key order. The letter
  // é is the two bytes C3 A9, so it gives %C3%A9, while the tilde stays as it is.
  EXPECT_EQ(query,
            "?rights=%5B%7B%22in%22%3A%5B%22~%2Fa%20b%2Bc%2F%C3%A9t%C3%A9%22%5D%2C%22tool%22%3A%"
            "22Write%22%7D%2C%7B%22tool%22%3A%22Web%22%7D%5D");
  // The query goes in with its leading question mark, as it was cut from the address.
  EXPECT_EQ(rightsFromQuery(form::decodeForm(query)), scopeToolTexts(powers));
}

TEST(SettingsPageHeaders, FiveHeadersWithoutScript) {
  // With no script-src beside it, default-src 'none' also blocks scripts. The form-action,
  // frame-ancestors and base-uri rules do not fall back to default-src, so each has to be stated.
  const person::PageHeaders expected{
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action "
                                  "'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "same-origin"},
      {"X-Content-Type-Options", "nosniff"},
  };
  EXPECT_EQ(settingsPageHeaders(), expected);
}

} // namespace
} // namespace gateway::settings
