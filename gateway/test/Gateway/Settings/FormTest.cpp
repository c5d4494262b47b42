/*
 * Checks how the settings page turns a posted form into an edit and what it shows afterwards. A
 * body is decoded into name and value pairs, the first pair of a name supplies the field, and the
 * rights rows become powers or a refusal sentence; editCommand joins these steps and picks the
 * edit from "do". Reading keeps the text as typed, while trimming and judging come later, so that
 * a refused form can be shown again unchanged. The last two tests cover the page's other inputs:
 * rights from a query string and the configuration from the gateway's reply.
 */
#include "Gateway/Settings/Form.hpp"

#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Config/Write.hpp"

#include <gtest/gtest.h>

namespace gateway::settings {
namespace {

using llm::CliTool;

// Builds the expected power through the real place parser. A place that does not parse marks the
// test as failed but goes on with the working directory, because the fatal ASSERT macros cannot be
// used in a function that returns a value.
llm::Power within(CliTool tool, std::initializer_list<std::string_view> places) {
  llm::Within w;
  for (auto p : places) {
    auto parsed = llm::parsePlace(p);
    EXPECT_TRUE(parsed.has_value()) << p;
    w.withinPlaces.push_back(parsed.value_or(llm::workdirPlace));
  }
  return {tool, w};
}

llm::Power anywhere(CliTool tool) { return {tool, llm::Anywhere{}}; }

// A body as a browser posts it, read into the form pairs.
FormPairs posted(std::string_view body) { return formPairs(form::decodeForm(body)); }

// The UTF-8 bytes of U+FFFD, kept as a string of their own and joined with +. Written inside a
// longer literal, a following letter such as b would be read as part of the hex escape.
const std::string fffd = "\xEF\xBF\xBD";

// Starts with a "not given" row for each of the four rights and overwrites the ones named, because
// readFormRights returns all four rows whatever was posted. A right named twice keeps its later
// row.
ToolTexts rights(std::initializer_list<std::pair<const CliTool, ToolFormText>> given) {
  ToolTexts all{{CliTool::ReadFiles, toolNotGiven},
                {CliTool::WriteFiles, toolNotGiven},
                {CliTool::RunCommands, toolNotGiven},
                {CliTool::UseWeb, toolNotGiven}};
  for (const auto &[tool, row] : given)
    all[tool] = row;
  return all;
}

TEST(FormPairs, EveryFieldGetsAValue) {
  EXPECT_EQ(fieldWithValue("name", std::nullopt),
            (std::pair<std::string, std::string>{"name", ""}));
  EXPECT_EQ(fieldWithValue("", std::nullopt), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(fieldWithValue("a", "b"), (std::pair<std::string, std::string>{"a", "b"}));
  // Nothing is dropped: a name without "=" gets an empty value, and the gap between the two
  // ampersands becomes a pair of empty strings. A plus sign decodes to a blank.
  EXPECT_EQ(posted("do&name=&&site=a+b"),
            (FormPairs{{"do", ""}, {"name", ""}, {"", ""}, {"site", "a b"}}));
}

TEST(FormFieldText, TheFirstPairByteForByteDecodedLeniently) {
  struct Case {
    std::string_view body;
    std::string_view name;
    std::string text;
  };
  // Decoding comes before the lookup, so "name+" is the name with a blank at its end and does not
  // match "name". A field that is absent reads as empty text, the same as one that is present and
  // empty.
  const Case cases[] = {
      {"", "name", ""},
      {"name=a&name=b", "name", "a"},
      // The first counts even when it is empty or has no value.
      {"name=&name=b", "name", ""},
      {"name&name=b", "name", ""},
      // Names are neither trimmed nor folded.
      {"Name=a&NAME=b&name+=c&policy+=d", "name", ""},
      {"Name=a&policy+=d", "policy", ""},
      // Values are not trimmed; line breaks stay.
      {"name=+a++b+&x", "name", " a  b "},
      {"name=a%0D%0Ab", "name", "a\r\nb"},
      // One U+FFFD for each byte at which no well-formed sequence begins.
      {"name=%FF%FEx", "name", fffd + fffd + "x"},
      {"name=%E2%82A", "name", fffd + fffd + "A"},
      {"name=a%E2%82", "name", "a" + fffd + fffd},
      {"name=%C0%80", "name", fffd + fffd},
      {"name=%ED%A0%80", "name", fffd + fffd + fffd},
      {"name=%80z", "name", fffd + "z"},
      {"name=%E2%82%AC", "name", "\xE2\x82\xAC"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(formFieldText(posted(c.body), c.name), c.text) << c.body;
}

TEST(ReadFormRights, FourRowsWhateverIsPosted) {
  struct Case {
    std::string_view body;
    ToolTexts rows;
  };
  // The field names use the short words Read, Write, Run and Web. Choice and places are looked up
  // separately, each by its first pair, so an empty first choice means "not given" even when a
  // later one says "in". A word that is not recognised also falls back to "not given" without an
  // error.
  const Case cases[] = {
      {"", rights({})},
      {"name=x&do=set", rights({})},
      {"given-Read=in", rights({{CliTool::ReadFiles, {Given::GivenIn, ""}}})},
      // The first choice field counts.
      {"given-Run=anywhere&given-Run=no", rights({{CliTool::RunCommands, toolGivenAnywhere}})},
      {"given-Run=no&given-Run=anywhere", rights({})},
      {"given-Read=&given-Read=in&places-Read=&places-Read=%2Fetc", rights({})},
      // Only the exact words; only the exact field names.
      {"given-Read=In&given-Write=ANYWHERE&given-Run=in+&given-Web=yes", rights({})},
      {"given-read=in&Given-Read=in&given-Read+=in", rights({})},
      // Places texts come as posted: line ends, blank lines and blanks kept, for every
      // choice and every right.
      {"given-Read=in&places-Read=+%2Fetc+%0D%0A%0D%0A~%2Fnotes%0D%0A",
       rights({{CliTool::ReadFiles, {Given::GivenIn, " /etc \r\n\r\n~/notes\r\n"}}})},
      {"places-Write=%2Fa&given-Run=anywhere&places-Run=%2Fb&given-Web=in&places-Web=x",
       rights({{CliTool::WriteFiles, {Given::NotGiven, "/a"}},
               {CliTool::RunCommands, {Given::GivenAnywhere, "/b"}},
               {CliTool::UseWeb, {Given::GivenIn, "x"}}})},
      {"given-Read=in&places-Read=%FF%FEx",
       rights({{CliTool::ReadFiles, {Given::GivenIn, fffd + fffd + "x"}}})},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readFormRights(posted(c.body)), c.rows) << c.body;
}

TEST(ReadScopeForm, NamePolicyAndRightsAsTyped) {
  EXPECT_EQ(readScopeForm({}), (ScopeFormText{"", "", rights({})}));
  EXPECT_EQ(readScopeForm(posted("policy=p1&name=n&policy=p2&name=m")),
            (ScopeFormText{"n", "p1", rights({})}));
  EXPECT_EQ(readScopeForm(posted("Name=n&name&policy=")), (ScopeFormText{"", "", rights({})}));
  // Blanks and the line feed survive here in both name and policy. Only editCommand trims the
  // policy, and it leaves the name as typed.
  EXPECT_EQ(readScopeForm(posted("name=++my++scope+%0A&policy=+strict+&given-Web=anywhere")),
            (ScopeFormText{"  my  scope \n", " strict ",
                           rights({{CliTool::UseWeb, toolGivenAnywhere}})}));
  EXPECT_EQ(readScopeForm(posted("name=a%FFb")).sftName, "a" + fffd + "b");
}

TEST(PlaceLines, CutAtLineFeedsTrimmedBlankLinesDropped) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    Lines lines;
  };
  // Windows line ends need no case of their own: the cut is at the line feed, and the carriage
  // return before it goes with the trimming. That is also why a carriage return in the middle of a
  // line stays. Commas do not separate places, and repeated lines are kept.
  const Case cases[] = {
      {"", {}},
      {"\n \t\r\n\r\n  \n", {}},
      {"  /etc  \n\t~/notes ", {"/etc", "~/notes"}},
      {"/etc\r\n\r\n~/notes\r\n", {"/etc", "~/notes"}},
      {"\n/etc", {"/etc"}},
      {"/etc\n", {"/etc"}},
      {"~/two  words", {"~/two  words"}},
      {"/a, /b\t/c", {"/a, /b\t/c"}},
      // A lone carriage return ends no line; nor do the other line-like characters.
      {"/etc\r~/notes", {"/etc\r~/notes"}},
      {"/a\v/b\f/c", {"/a\v/b\f/c"}},
      {"/a\u2028/b\u0085/c", {"/a\u2028/b\u0085/c"}},
      {"/a\n/a", {"/a", "/a"}},
      // White space is the 22 characters: no-break and ideographic spaces and the line
      // tabulation go; zero width space, byte order mark, next line and line separator stay.
      {"\u00A0/a\u3000\n\v/b\u202F\n\u2000\u200A/c\u205F\u1680", {"/a", "/b", "/c"}},
      {"\u200B/a\uFEFF\n\u0085/b\u2028", {"\u200B/a\uFEFF", "\u0085/b\u2028"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(placeLines(c.text), c.lines) << c.text;
}

TEST(NonBlank, TrimmedOrNothing) {
  // Uses the same idea of white space as placeLines: an ideographic space is trimmed away, while a
  // zero width space counts as content. White space inside the text, line feeds included, is left
  // alone.
  EXPECT_EQ(nonBlank(""), std::nullopt);
  EXPECT_EQ(nonBlank("   "), std::nullopt);
  EXPECT_EQ(nonBlank("\t\r\n\u3000"), std::nullopt);
  EXPECT_EQ(nonBlank("  strict  "), "strict");
  EXPECT_EQ(nonBlank(" a  b\nc "), "a  b\nc");
  EXPECT_EQ(nonBlank("\u00A0x\u3000"), "x");
  EXPECT_EQ(nonBlank("\u200Bx\u0085"), "\u200Bx\u0085");
}

TEST(PowersFromForm, PowersInTheOrderOfTheRightsOrTheFirstRefusal) {
  using Result = std::expected<std::vector<llm::Power>, std::string>;
  // Wraps a sentence as the error side of the result, which lets the table below mix powers and
  // refusals in one type.
  const auto refused = [](std::string s) -> Result { return std::unexpected(std::move(s)); };
  struct Case {
    ToolTexts form;
    Result result;
  };
  // An empty map and four "not given" rows both succeed with no powers. The result follows the
  // fixed order Read, Write, Run, Web, however the rows were listed, and the same order decides
  // which refusal is reported: with a bad Read place and a Run limited to places, the sentence is
  // about Read. Repeated places are passed on as they are.
  const Case cases[] = {
      {{}, Result{}},
      {rights({}), Result{}},
      // Places of a right given anywhere, or not given, are not looked at.
      {rights({{CliTool::ReadFiles, {Given::GivenAnywhere, "/etc\nrelative\n"}},
               {CliTool::WriteFiles, {Given::NotGiven, "relative"}}}),
       Result{{anywhere(CliTool::ReadFiles)}}},
      {rights({{CliTool::UseWeb, toolGivenAnywhere},
               {CliTool::WriteFiles, toolGivenAnywhere},
               {CliTool::ReadFiles, toolGivenAnywhere},
               {CliTool::RunCommands, toolGivenAnywhere}}),
       Result{{anywhere(CliTool::ReadFiles), anywhere(CliTool::WriteFiles),
               anywhere(CliTool::RunCommands), anywhere(CliTool::UseWeb)}}},
      {rights({{CliTool::ReadFiles, {Given::GivenIn, " /etc\r\n\r\n~/notes\r\n"}},
               {CliTool::WriteFiles, {Given::GivenIn, "workdir/out\nworkdir/out"}}}),
       Result{{within(CliTool::ReadFiles, {"/etc", "~/notes"}),
               within(CliTool::WriteFiles, {"workdir/out", "workdir/out"})}}},
      // Run and Web take no places, whatever the places text holds.
      {rights({{CliTool::RunCommands, {Given::GivenIn, ""}}}), refused("Run takes no places")},
      {rights({{CliTool::UseWeb, {Given::GivenIn, "/etc"}}}), refused("Web takes no places")},
      {rights(
           {{CliTool::RunCommands, {Given::GivenIn, ""}}, {CliTool::UseWeb, {Given::GivenIn, ""}}}),
       refused("Run takes no places")},
      {rights({{CliTool::ReadFiles, {Given::GivenIn, "\n  \r\n"}}}),
       refused("Read in no place gives nothing; leave it out")},
      // The place reader's sentences, quoting the trimmed line; the first bad place wins.
      {rights({{CliTool::ReadFiles, {Given::GivenIn, "/ok\n  notes  \nother\n"}}}),
       refused("the place notes is relative; start it with /, ~ or workdir")},
      {rights({{CliTool::WriteFiles, {Given::GivenIn, "~bob/x"}}}),
       refused("the place ~bob/x is another user's home; only ~ is read")},
      {rights({{CliTool::WriteFiles, {Given::GivenIn, "/a/../b"}}}),
       refused("the place /a/../b has .. in it")},
      // A carriage return inside a line stays in the place, which then refuses it.
      {rights({{CliTool::ReadFiles, {Given::GivenIn, "/etc\r~/notes\r\n"}}}),
       refused("the place /etc\\r~/notes has a control character in it")},
      // The first right refused decides.
      {rights({{CliTool::ReadFiles, {Given::GivenIn, "rel"}},
               {CliTool::RunCommands, {Given::GivenIn, ""}}}),
       refused("the place rel is relative; start it with /, ~ or workdir")},
      {rights({{CliTool::ReadFiles, {Given::GivenIn, "rel"}},
               {CliTool::WriteFiles, {Given::GivenIn, ""}}}),
       refused("the place rel is relative; start it with /, ~ or workdir")},
      {rights(
           {{CliTool::WriteFiles, {Given::GivenIn, ""}}, {CliTool::UseWeb, {Given::GivenIn, ""}}}),
       refused("Write in no place gives nothing; leave it out")},
  };
  // The rows are wrapped in a scope form with an empty name and policy only so that a failing case
  // can be printed.
  for (const auto &c : cases)
    EXPECT_EQ(powersFromForm(c.form), c.result) << llm::show(ScopeFormText{"", "", c.form});
}

TEST(EditCommand, EachActionToItsEdit) {
  using Result = std::expected<SettingsEdit, std::string>;
  const Result notThisPage = std::unexpected(std::string(notThisPageText));
  struct Case {
    std::string_view body;
    Result edit;
  };
  // Only a "set" looks at the rights, so the remove with an invalid Run row still succeeds while
  // the set with the same row is refused. Missing names and sites come through as empty text and
  // are not rejected at this step. The action word is compared after decoding without trimming, so
  // "set+", which ends in a blank, belongs to no action.
  const Case cases[] = {
      {"do=set&name=+my+scope+&policy=++strict++&given-Read=in&places-Read=%2Fetc%0D%0A~%2Fn"
       "&given-Web=anywhere",
       SetScopeEdit{" my scope ",
                    {within(CliTool::ReadFiles, {"/etc", "~/n"}), anywhere(CliTool::UseWeb)},
                    "strict"}},
      // A blank or missing policy is none; a scope with no rights and no name is not refused
      // here.
      {"do=set&name=n&policy=+++", SetScopeEdit{"n", {}, std::nullopt}},
      {"do=set", SetScopeEdit{"", {}, std::nullopt}},
      {"given-Run=in&do=set&name=n", std::unexpected(std::string("Run takes no places"))},
      {"do=remove&name=old&given-Run=in", RemoveScopeEdit{"old"}},
      {"do=remove", RemoveScopeEdit{""}},
      {"do=revoke&site=https%3A%2F%2Fa.example", RevokeEdit{"https://a.example"}},
      {"do=revoke", RevokeEdit{""}},
      {"site=https%3A%2F%2Fb.example%FF&do=block", BlockEdit{"https://b.example" + fffd}},
      // The first "do" decides.
      {"do=block&site=s&do=set&name=n", BlockEdit{"s"}},
      // Anything but the four words exactly.
      {"", notThisPage},
      {"do", notThisPage},
      {"do=", notThisPage},
      {"do=SET", notThisPage},
      {"do=Set", notThisPage},
      {"do=+set", notThisPage},
      {"do=set+", notThisPage},
      {"do=allow&site=s", notThisPage},
      {"do=set%FF", notThisPage},
      {"Do=set", notThisPage},
  };
  for (const auto &c : cases)
    EXPECT_EQ(editCommand(posted(c.body)), c.edit) << c.body;
  // Revocations and blocks are saved.
  EXPECT_EQ(RevokeEdit{}.lasting, control::Lasting::Persisted);
  // The expected edits in the table leave this field at its default, so a changed default would
  // alter what a posted block or revocation does.
  EXPECT_EQ(BlockEdit{}.lasting, control::Lasting::Persisted);
}

TEST(FormAfterEdit, ThePostedFormOnlyAfterAFailedSet) {
  // This set is bound to be refused, since Run takes no places, and it has blanks around the name
  // and before the policy to show whether the text comes back untouched.
  const FormPairs set = posted("do=set&name=+n+&policy=+p&given-Run=in&places-Run=x");
  const ScopeFormText asPosted{" n ", " p",
                               rights({{CliTool::RunCommands, {Given::GivenIn, "x"}}})};
  // The same pairs give two results: a refusal returns what was typed, including the places text
  // that Run cannot use, and a success clears the form.
  EXPECT_EQ(formAfterEdit(set, Refusal{"Run takes no places"}), asPosted);
  EXPECT_EQ(formAfterEdit(set, Reply{"done"}), blankScopeForm);
  // Each of these is refused too, yet none is a set: the word differs in case, has a trailing
  // blank, is missing, or comes second after "revoke".
  for (std::string_view body :
       {"do=remove&name=n", "do=SET&name=n", "do=set+&name=n", "name=n", "do=revoke&do=set&name=n"})
    EXPECT_EQ(formAfterEdit(posted(body), Refusal{"no"}), blankScopeForm) << body;
}

TEST(RightsFromQuery, TheFirstRightsParameterThatReads) {
  using form::decodeForm;
  // The percent-encoded form of a list with one object whose tool is Read. The next query writes
  // its brackets and quotes unencoded, and both are read.
  const std::string readAnywhere = "rights=%5B%7B%22tool%22%3A%22Read%22%7D%5D";
  // Only the rights named in the query get a row, unlike readFormRights, which fills in all four.
  EXPECT_EQ(rightsFromQuery(decodeForm(readAnywhere)),
            (ToolTexts{{CliTool::ReadFiles, toolGivenAnywhere}}));
  // A tool with an "in" list becomes "given in", its places written one per line with a line feed
  // after each, as a text area would hold them: ["/a"] becomes "/a\n". A tool without the list is
  // given anywhere.
  EXPECT_EQ(rightsFromQuery(
                decodeForm("x=1&rights=[{\"tool\":\"Write\",\"in\":[\"/a\"]},{\"tool\":\"Web\"}]")),
            (ToolTexts{{CliTool::WriteFiles, {Given::GivenIn, "/a\n"}},
                       {CliTool::UseWeb, toolGivenAnywhere}}));
  // Whatever cannot be read gives an empty map and no error. In the last query the first parameter
  // is valid JSON but not a list of rights, and the readable second one is not used in its place.
  for (std::string_view query :
       {"", "rights", "rights=", "rights=nonsense", "rights=%7B%7D", "Rights=[{\"tool\":\"Read\"}]",
        "rights=[1]&rights=[{\"tool\":\"Read\"}]"})
    EXPECT_EQ(rightsFromQuery(decodeForm(query)), ToolTexts{}) << query;
}

TEST(ConfigFromDump, TheConfigurationOrWhyNot) {
  // The result holds either a configuration or a sentence to show, and a refusal's own text is
  // passed through as that sentence.
  EXPECT_EQ(configFromDump(Refusal{"No gateway answers."}), PageConfig{"No gateway answers."});
  // Writing the built-in configuration and reading it back must give an equal value, so this also
  // ties the writer to the reader. White space around the text is accepted.
  const std::string text = encodeConfigPretty(builtInConfig());
  EXPECT_EQ(configFromDump(Reply{" \n" + text + "\n\t "}), PageConfig{builtInConfig()});
  // Valid JSON is not enough: null, a list and an unfitting object are turned down like empty
  // text, and so is a good configuration with one character after it. They all give the same fixed
  // sentence, without a parser message.
  for (std::string bad : {std::string(), std::string("null"), std::string("[]"), text + "x",
                          std::string("{\"nonsense\":1}")})
    EXPECT_EQ(configFromDump(Reply{bad}), PageConfig{std::string(configUnreadableText)}) << bad;
}

} // namespace
} // namespace gateway::settings
