/*
 * Checks the profile and power API of Llm/Profile.hpp, from parsing one place up to writing and
 * reading whole profiles as JSON. Small builders turn short place texts into values through
 * parsePlace, so a fault there shows up in later groups too. The tests mostly walk tables that
 * pair an input with either a value or the exact refusal sentence, and many then feed written text
 * back to the reader. Two narrowing tests instead compare the library with a plainly written rule
 * on generated input. The tests share only constants and builders, so they can run in any order.
 */
#include "Llm/Profile.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using Segments = std::vector<std::string>;

// A refused text records a failure and yields the root place, so the calling test runs on instead
// of reading an empty result. A failure naming the text here explains odd mismatches that follow
// it.
Path place(std::string_view text) {
  auto p = parsePlace(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(Path{Root::FromRoot, {}});
}

// Order and repeats are kept as given, because equality of reaches and disclosures is positional.
std::vector<Path> places(std::initializer_list<std::string_view> texts) {
  std::vector<Path> out;
  for (const auto t : texts)
    out.push_back(place(t));
  return out;
}

Power anywhere(CliTool tool) { return {tool, Anywhere{}}; }
// Fills the reach directly and does not go through powerFromTool, so it can build powers which
// that function refuses, such as Run in ~/x. Several tests need such powers to check how they are
// written and described.
Power within(CliTool tool, std::initializer_list<std::string_view> texts) {
  return {tool, Within{places(texts)}};
}
Power R(std::initializer_list<std::string_view> texts) { return within(CliTool::ReadFiles, texts); }
Power W(std::initializer_list<std::string_view> texts) {
  return within(CliTool::WriteFiles, texts);
}
// These two are initialised before any test runs. The builder they use parses no text, so no
// expectation can fail outside a test.
const Power Rany = anywhere(CliTool::ReadFiles);
const Power Wany = anywhere(CliTool::WriteFiles);

// Places are joined by one space and not quoted, so a place with a space in its name would look
// like two. The ReachOf table that compares these texts uses none.
std::string texts(const std::vector<Path> &ps) {
  std::string out;
  for (const auto &p : ps) {
    if (!out.empty())
      out += ' ';
    out += placeText(p);
  }
  return out;
}

// An empty Within gives "[]" and not "anywhere", which keeps nothing and everything apart in the
// expected texts. The Anywhere test has to come first, since std::get throws when the variant
// holds another alternative.
std::string reachText(const Reach &r) {
  if (std::holds_alternative<Anywhere>(r))
    return "anywhere";
  std::string out = "[";
  out += texts(std::get<Within>(r).withinPlaces);
  out += ']';
  return out;
}

// ---- Records and equality ----------------------------------------------------------------

TEST(ProfileRecords, RunsProfile) {
  const std::vector<Power> everything = {Rany, Wany, anywhere(CliTool::RunCommands),
                                         anywhere(CliTool::UseWeb)};
  // A fixed profile ignores the powers it is offered: granted all four tools, it still comes back
  // with its own empty list.
  const Runs fixed = Fixed{serverProfile};
  EXPECT_EQ(runsProfile(fixed, everything), (Profile{"server", 1, {}}));
  EXPECT_EQ(runsProfile(fixed, {}), serverProfile);

  int calls = 0;
  // Starts non-empty, so the check that it ends empty proves the callback ran and was handed the
  // empty list.
  std::vector<Power> seen = {Rany};
  // The callback captures calls and seen by reference, so both must be declared before it and
  // outlive it.
  const Runs narrowable = Narrowable{[&](const std::vector<Power> &granted) {
    ++calls;
    seen = granted;
    return Profile{"agent", 7, granted};
  }};
  EXPECT_EQ(runsProfile(narrowable, {}), (Profile{"agent", 7, {}}));
  // One request for the profile must mean one call of the callback.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen.empty());
}

// Lists that grant the same things still differ when their order or number of entries differs.
// Code that wants to compare what is granted has to use narrowPowers or narrowerThan, not
// equality.
TEST(ProfileRecords, EqualityIsPositional) {
  EXPECT_NE((std::vector{Rany, anywhere(CliTool::UseWeb)}),
            (std::vector{anywhere(CliTool::UseWeb), Rany}));
  EXPECT_NE(std::vector{Rany}, (std::vector{Rany, Rany}));
  // An empty Within reaches nothing and Anywhere reaches everything, so confusing the two would
  // turn no access into full access.
  EXPECT_NE(Reach{Within{}}, Reach{Anywhere{}});
  EXPECT_NE(R({"~/a", "/b"}), R({"/b", "~/a"}));
  EXPECT_NE(Disclosure{FilesIn{places({"~/a", "/b"})}}, Disclosure{FilesIn{places({"/b", "~/a"})}});
  EXPECT_NE(place("~/a/b"), place("~/a"));
  EXPECT_NE(place("/a"), place("~/a"));

  // Name, version and powers must each match, and the name is compared with its case: "Files" is
  // not "files".
  const Profile p1{"files", 1, {Rany}};
  EXPECT_FALSE(eqProfile(p1, Profile{"files", 2, {Rany}}));
  EXPECT_FALSE(eqProfile(p1, Profile{"Files", 1, {Rany}}));
  EXPECT_TRUE(eqProfile(p1, Profile{"files", 1, {Rany}}));
  EXPECT_TRUE(eqProfile(serverProfile, Profile{"server", 1, {}}));
  EXPECT_FALSE(eqProfileRef(ProfileRef{"f", 1, {Rany, Wany}}, ProfileRef{"f", 1, {Wany, Rany}}));
  EXPECT_FALSE(hasPowers(serverProfile));
  EXPECT_TRUE(hasPowers(ProfileRef{"f", 1, {Rany}}));
}

TEST(ProfileRecords, TextForms) {
  EXPECT_EQ(show(Rany), "Power ReadFiles Anywhere");
  // A place shows as its root and its list of segments, so "/" becomes FromRoot with an empty
  // list.
  EXPECT_EQ(
      show(std::vector{R({"~/a", "/"}), anywhere(CliTool::UseWeb)}),
      R"([Power ReadFiles (Within [Path FromHome ["a"],Path FromRoot []]),Power UseWeb Anywhere])");
  // The newline in the name comes out as the two characters \n inside the quotes, and the negative
  // version has no parentheses.
  EXPECT_EQ(
      show(ProfileRef{"x\n", -2, {Wany}}),
      R"(ProfileRef {refProfile = "x\n", refVersion = -2, refPower = [Power WriteFiles Anywhere]})");
}

// ---- Tool words ---------------------------------------------------------------------------

TEST(ToolWords, WordsPositionsAndOrder) {
  // Stops the test before the loop indexes allTools with 0 to 3.
  ASSERT_EQ(allTools.size(), 4u);
  const char *words[] = {"Read", "Write", "Run", "Web"};
  // Ties five things to one position: the enum value, its place in allTools, its number, its word
  // and the reading of that word. Adding or reordering a tool means changing the words here, the
  // count above and the ranges in the death test.
  for (int i = 0; i < 4; ++i) {
    const CliTool tool = toolAt(i);
    EXPECT_EQ(allTools[i], tool);
    EXPECT_EQ(toolNumber(tool), i);
    EXPECT_EQ(toolWord(tool), words[i]);
    EXPECT_EQ(toolFromWord(words[i]), tool);
  }
  // Tool words match exactly: another case, a space at either end, a shortened word or an empty
  // text names no tool.
  for (const char *w : {"read", "READ", "Read ", " Read", "Rea", ""})
    EXPECT_EQ(toolFromWord(w), std::nullopt) << w;
  EXPECT_LT(CliTool::ReadFiles, CliTool::UseWeb);
  // The text opens with "; " because it is appended to the sentence about an unknown tool.
  EXPECT_EQ(knownToolsText, "; there are Read Write Run Web");
}

TEST(ToolWords, ToolAtOutOfRangeNamesTypeAndRange) {
  // A position outside the range ends the process instead of giving a value. EXPECT_DEATH runs the
  // call in a child process and matches its error output, so the test itself goes on.
  EXPECT_DEATH(toolAt(-1), "CliTool has no value at position -1; positions are 0 to 3");
  EXPECT_DEATH(toolAt(4), "CliTool has no value at position 4; positions are 0 to 3");
}

// ---- Place parsing ------------------------------------------------------------------------

TEST(ParsePlace, Table) {
  using enum Root;
  using enum PathProblem;
  // The alternative held by result decides the check: a PathProblem expects a refusal, a Path
  // expects that value.
  struct Case {
    std::string text;
    std::variant<PathProblem, Path> result;
  };
  // Some rows fix which problem wins when several apply. A control character comes before "..", as
  // in "../\x01"; ".." comes before another user's home, as in "~other/../x", and before a
  // relative start, as in "notes/..". A backslash counts as a separator only when looking for
  // "..": "/a\\..\\b" is refused, while "/tmp\\x" stays one segment. Empty and "." segments
  // vanish, but spaces stay, so "/a/.. " has an ordinary last segment.
  const Case cases[] = {
      {"", EmptyPath},
      {" ", RelativePath},
      {"/", Path{FromRoot, {}}},
      {"//", Path{FromRoot, {}}},
      {"/.", Path{FromRoot, {}}},
      {"/etc/ssh/", Path{FromRoot, {"etc", "ssh"}}},
      {"//srv//data/./logs", Path{FromRoot, {"srv", "data", "logs"}}},
      {"/a/..b", Path{FromRoot, {"a", "..b"}}},
      {"/a/...", Path{FromRoot, {"a", "..."}}},
      {"/a/.. ", Path{FromRoot, {"a", ".. "}}},
      {"/~", Path{FromRoot, {"~"}}},
      {"/tmp\\x", Path{FromRoot, {"tmp\\x"}}},
      {"/a\\..b", Path{FromRoot, {"a\\..b"}}},
      {"/a\\...\\b", Path{FromRoot, {"a\\...\\b"}}},
      {"/a\\..\\b", ParentSegment},
      {"/a\\..", ParentSegment},
      {"/..\\a", ParentSegment},
      {"workdir/..\\x", ParentSegment},
      {"/a ", Path{FromRoot, {"a "}}},
      {" /a", RelativePath},
      {"..", ParentSegment},
      {"../notes", ParentSegment},
      {"notes/..", ParentSegment},
      {"/a/../b", ParentSegment},
      {"~", Path{FromHome, {}}},
      {"~/", Path{FromHome, {}}},
      {"~/.", Path{FromHome, {}}},
      {"~///", Path{FromHome, {}}},
      {"~/Documents//notes/", Path{FromHome, {"Documents", "notes"}}},
      {"~/~x", Path{FromHome, {"~x"}}},
      {"~/..", ParentSegment},
      {"~alice", OtherUsersHome},
      {"~alice/notes", OtherUsersHome},
      {"~other/../x", ParentSegment},
      {"~alice/..", ParentSegment},
      {"~.", OtherUsersHome},
      {"~\\notes", OtherUsersHome},
      {"workdir", Path{FromWorkdir, {}}},
      {"workdir/", Path{FromWorkdir, {}}},
      {"workdir//out/./x", Path{FromWorkdir, {"out", "x"}}},
      {"workdir/..", ParentSegment},
      {"workdirx", RelativePath},
      {"Workdir/out", RelativePath},
      {"workdir\\out", RelativePath},
      {".", RelativePath},
      {"./notes", RelativePath},
      {"notes/today", RelativePath},
      {"C:\\Users", RelativePath},
      {"/D\u00f6kumente/\u00e9t\u00e9", Path{FromRoot, {"D\u00f6kumente", "\u00e9t\u00e9"}}},
      // Control characters: a NUL would cut the place short on its way to the file system.
      {std::string("~/Documents\0/x", 14), ControlCharacter},
      {std::string("\0", 1), ControlCharacter},
      {"~/a\x1b[2Kb", ControlCharacter},
      {"/a\nb", ControlCharacter},
      {"/a\tb", ControlCharacter},
      {"/a\rb", ControlCharacter},
      {"/a\x7f", ControlCharacter},
      {"../\x01", ControlCharacter},
      {"~other\x1f", ControlCharacter},
      // Escapes are not decoded: they are ordinary characters.
      {"/a\\u0000b", Path{FromRoot, {"a\\u0000b"}}},
      {"/%2e%2e/x", Path{FromRoot, {"%2e%2e", "x"}}},
  };
  for (const auto &c : cases) {
    const auto got = parsePlace(c.text);
    if (const auto *problem = std::get_if<PathProblem>(&c.result)) {
      // The assertion leaves the test before error() is called, which is undefined on a result
      // that holds a value. The dereference in the message is evaluated only when a value is
      // there.
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << placeText(*got);
      EXPECT_EQ(got.error(), *problem) << c.text;
    } else {
      // Has to be an ASSERT, since the lines below dereference the result.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, std::get<Path>(c.result)) << c.text;
      // Written back, the place reads to itself.
      EXPECT_EQ(parsePlace(placeText(*got)), got) << c.text;
    }
  }
}

// Neither the number of segments nor the length of one segment may be cut off or exhaust the
// parser: 20000 segments in the first text, one of 100000 characters in the last.
TEST(ParsePlace, VeryLongTexts) {
  std::string deep = "~";
  for (int i = 0; i < 20000; ++i)
    deep += "/d";
  const auto p = parsePlace(deep);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->pathSegments.size(), 20000u);

  // The ".." stands after 20000 harmless segments, so the search for it must reach the end of the
  // text.
  std::string hidden = deep + "/..";
  EXPECT_EQ(parsePlace(hidden).error(), PathProblem::ParentSegment);
  std::string wide(100000, 'x');
  EXPECT_EQ(parsePlace(wide).error(), PathProblem::RelativePath);
  EXPECT_EQ(parsePlace("/" + wide)->pathSegments, Segments{wide});
}

// ---- Place texts --------------------------------------------------------------------------

TEST(PlaceTexts, ProblemSentences) {
  using enum PathProblem;
  // This sentence leaves out the text it is given; the others quote it.
  EXPECT_EQ(pathProblemText("whatever", EmptyPath), "a place is empty");
  // The quoted text is not trimmed, so its leading space gives two spaces after "place".
  EXPECT_EQ(pathProblemText(" /a", RelativePath),
            "the place  /a is relative; start it with /, ~ or workdir");
  EXPECT_EQ(pathProblemText("~alice/x", OtherUsersHome),
            "the place ~alice/x is another user's home; only ~ is read");
  EXPECT_EQ(pathProblemText("~/a/../b", ParentSegment), "the place ~/a/../b has .. in it");
  // The refused text is shown with its control characters escaped, never raw.
  EXPECT_EQ(pathProblemText(std::string("~/a\0b\x1b[2K\n\t\x7f", 12), ControlCharacter),
            "the place ~/a\\u0000b\\u001b[2K\\n\\t\\u007f has a control character in it");
  // Escaping does not depend on the problem: a carriage return is escaped here although the
  // complaint is about a relative place.
  EXPECT_EQ(pathProblemText("C:\\x\r", RelativePath),
            "the place C:\\x\\r is relative; start it with /, ~ or workdir");
}

TEST(PlaceTexts, TextsAndPhrases) {
  using enum Root;
  const std::pair<Path, std::string> cases[] = {
      {{FromRoot, {}}, "/"},
      {{FromRoot, {"etc"}}, "/etc"},
      {{FromRoot, {"srv", "data"}}, "/srv/data"},
      {{FromHome, {}}, "~"},
      {{FromHome, {"notes"}}, "~/notes"},
      {{FromHome, {"a", "b"}}, "~/a/b"},
      {{FromWorkdir, {}}, "workdir"},
      {{FromWorkdir, {"out"}}, "workdir/out"},
      {{FromWorkdir, {"a", "b"}}, "workdir/a/b"},
      {{FromRoot, {"srv", "~x y"}}, "/srv/~x y"},
  };
  for (const auto &[p, text] : cases) {
    EXPECT_EQ(placeText(p), text);
    // The phrase for people differs from the text only for the bare workdir. A place below it,
    // such as workdir/out, keeps its text.
    EXPECT_EQ(placePhrase(p), p == workdirPlace ? "its own folder" : text);
  }
  // The text is written from the parsed segments, so doubled slashes, "." and a trailing slash do
  // not come back.
  EXPECT_EQ(placeText(place("~/a//./b/")), "~/a/b");
  EXPECT_EQ(placePhrase(workdirPlace), "its own folder");
}

// ---- powerFromTool and the texts of a power ----------------------------------------------

TEST(PowerFromTool, Rules) {
  using enum CliTool;
  using L = std::vector<std::string>;
  // No list at all means anywhere, while an empty list is a list that names nothing. The checks
  // below refuse the empty list, so a caller must not turn one into the other.
  EXPECT_EQ(powerFromTool(RunCommands, std::nullopt), anywhere(RunCommands));
  EXPECT_EQ(powerFromTool(ReadFiles, std::nullopt), Rany);
  EXPECT_EQ(powerFromTool(RunCommands, L{}).error(),
            "Run takes no places yet; give it without them");
  // The tool is checked before the places: "notes" is relative and would be refused itself, yet
  // the sentence is about Web.
  EXPECT_EQ(powerFromTool(UseWeb, L{"notes"}).error(),
            "Web takes no places yet; give it without them");
  EXPECT_EQ(powerFromTool(ReadFiles, L{}).error(), "Read in no place gives nothing; leave it out");
  // Repeated places are kept here; they are dropped only when a reach is worked out.
  EXPECT_EQ(powerFromTool(WriteFiles, L{"~/notes", "~/notes"}), W({"~/notes", "~/notes"}));
  // The first bad place is the one reported, so "notes" is named and ".." is not.
  EXPECT_EQ(powerFromTool(ReadFiles, L{"~/notes", "notes", ".."}).error(),
            "the place notes is relative; start it with /, ~ or workdir");
  EXPECT_EQ(powerFromTool(ReadFiles, L{""}).error(), "a place is empty");
  // The explicit length of 4 keeps the NUL in the string; without it the text would end at "~/a"
  // and be accepted.
  EXPECT_EQ(powerFromTool(ReadFiles, L{"~/ok", std::string("~/a\0", 4)}).error(),
            "the place ~/a\\u0000 has a control character in it");
}

TEST(PowerTexts, CompactText) {
  using enum CliTool;
  EXPECT_EQ(powerText(anywhere(RunCommands)), "Run");
  EXPECT_EQ(powerText(Wany), "Write");
  EXPECT_EQ(powerText(R({"~/notes", "/etc"})), "Read in ~/notes, /etc");
  EXPECT_EQ(powerText(W({"workdir"})), "Write in workdir");
  EXPECT_EQ(powerText(R({"~"})), "Read in ~");
  EXPECT_EQ(powerText(R({"/etc", "/etc"})), "Read in /etc, /etc");
  // An empty Within keeps the " in " with nothing after it. Written as plain "Read" it would look
  // like the power to read anywhere.
  EXPECT_EQ(powerText(Power{ReadFiles, Within{}}), "Read in ");
  // The text shows the places a power holds even for a tool that powerFromTool allows none.
  EXPECT_EQ(powerText(within(RunCommands, {"~/notes"})), "Run in ~/notes");
  EXPECT_EQ(powerText(R({"/a\"b"})), "Read in /a\"b");
}

TEST(PowerTexts, Description) {
  using enum CliTool;
  EXPECT_EQ(describePower(Rany), "read files anywhere on this computer");
  EXPECT_EQ(describePower(W({"workdir", "~/notes"})),
            "create and change files in its own folder, ~/notes");
  // Places appear in their given order with repeats, and no wider place swallows a narrower one,
  // so a person sees what the power literally holds.
  EXPECT_EQ(describePower(R({"workdir/out", "/", "~", "/"})), "read files in workdir/out, /, ~, /");
  EXPECT_EQ(describePower(Power{ReadFiles, Within{}}), "read files in ");
  EXPECT_EQ(describePower(anywhere(RunCommands)), "run any command on this computer");
  // The descriptions of Run and Web leave out any places, so a reader is not told of a limit on
  // these two tools.
  EXPECT_EQ(describePower(within(RunCommands, {"~/x"})), "run any command on this computer");
  EXPECT_EQ(describePower(within(UseWeb, {"~/x"})), "use the web");
  // A place built by hand with a control character is never shown raw to a person.
  const Power forged{ReadFiles, Within{{Path{Root::FromHome, {"a\nrun any command"}}}}};
  // Shown raw, the newline would put "run any command" on a line of its own, where it could pass
  // for another power.
  EXPECT_EQ(describePower(forged), "read files in ~/a\\nrun any command");
  EXPECT_EQ(powerText(forged), "Read in ~/a\\nrun any command");
}

TEST(PowerFromCompactText, Readings) {
  using enum CliTool;
  // The tool name between "called " and ";" is empty, which is what a blank text leaves after
  // trimming.
  const std::string none = "there is no tool called ; there are Read Write Run Web";
  struct Case {
    std::string text;
    std::variant<std::string, Power> result;
  };
  // The text is trimmed, including the wide spaces U+00A0 and U+3000, then split at the first " in
  // ". "Read in ~/a in b" thus has the one place "~/a in b", and "Read  in ~/a" leaves the unknown
  // tool "Read " with a space. "Read in " loses its last space, has no separator any more and is
  // taken as a tool name. Blank pieces between commas are dropped, so "Read in , ," reaches the
  // refusal for an empty list.
  const Case cases[] = {
      {"", none},
      {" \t\n", none},
      {" \t\u00a0\u3000Read\n ", Rany},
      {"Run", anywhere(RunCommands)},
      {"Web", anywhere(UseWeb)},
      {"read", std::string("there is no tool called read; there are Read Write Run Web")},
      {"Read  in ~/a", std::string("there is no tool called Read ; there are Read Write Run Web")},
      {"Read\tin ~/a", std::string("there is no tool called Read\\tin ~/a; there are Read Write "
                                   "Run Web")},
      {"Read IN ~/a", std::string("there is no tool called Read IN ~/a; there are Read Write "
                                  "Run Web")},
      {"Read in ", std::string("there is no tool called Read in; there are Read Write Run Web")},
      {"Read in , ,", std::string("Read in no place gives nothing; leave it out")},
      {"Web in ,", std::string("Web takes no places yet; give it without them")},
      {"Run in ~/a", std::string("Run takes no places yet; give it without them")},
      {"Read in ~/notes,workdir", R({"~/notes", "workdir"})},
      {"Read in ~/notes, workdir", R({"~/notes", "workdir"})},
      {"Read in ,~/a,, ~/a,", R({"~/a", "~/a"})},
      {"Read in ~/a in b", R({"~/a in b"})},
      {"Read in notes, ~alice", std::string("the place notes is relative; start it with /, ~ "
                                            "or workdir")},
      {"Write in ~alice, ..", std::string("the place ~alice is another user's home; only ~ is "
                                          "read")},
      {"Write in /x/..", std::string("the place /x/.. has .. in it")},
  };
  for (const auto &c : cases) {
    const auto got = powerFromCompactText(c.text);
    if (const auto *sentence = std::get_if<std::string>(&c.result)) {
      // Guards the error() call below, which needs a refused result.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), *sentence) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, std::get<Power>(c.result)) << c.text;
    }
  }
  // What powerText writes must read back as the same power. None of these places holds a comma,
  // which the reader takes as the end of a place.
  for (const auto &p : {Rany, anywhere(UseWeb), R({"~/a", "workdir"}), W({"/srv/x"})})
    EXPECT_EQ(powerFromCompactText(powerText(p)), p) << powerText(p);
}

// ---- Narrowing ----------------------------------------------------------------------------

TEST(Narrowing, ReachOf) {
  using enum CliTool;
  struct Case {
    std::vector<CliTool> tools;
    std::vector<Power> powers;
    std::string reach;
  };
  // The powers of all listed tools are pooled, and a single Anywhere outweighs every place.
  // Otherwise a place goes when another holds it, even a later one: ~/a/b, /srv, ~/a leaves /srv
  // and ~/a in that order. Places with different roots never hold each other, so ~ and
  // /home/someone both stay, and so do /etc-like places beside ~.
  const Case cases[] = {
      {{ReadFiles}, {}, "[]"},
      {{ReadFiles}, {Wany}, "[]"},
      {{}, {Rany}, "[]"},
      {{ReadFiles}, {R({"~/a"}), R({"~/a/b"})}, "[~/a]"},
      {{ReadFiles}, {R({"~/a/b"}), R({"~/a"})}, "[~/a]"},
      {{ReadFiles}, {R({"~/a/b"}), R({"/srv"}), R({"~/a"})}, "[/srv ~/a]"},
      {{ReadFiles}, {R({"~/a"}), R({"/b"}), R({"~/a"})}, "[~/a /b]"},
      {{ReadFiles}, {R({"/x"}), Rany}, "anywhere"},
      {{ReadFiles, WriteFiles}, {W({"workdir"}), R({"~"})}, "[workdir ~]"},
      {{ReadFiles}, {R({"~", "/home/someone"})}, "[~ /home/someone]"},
      {{ReadFiles}, {R({"workdir", "workdir/x"})}, "[workdir]"},
      {{ReadFiles}, {R({"~/A", "~/a"})}, "[~/A ~/a]"},
      {{ReadFiles}, {R({"/"}), R({"/etc"}), W({"~"})}, "[/]"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(reachText(reachOf(c.tools, c.powers)), c.reach);
}

TEST(Narrowing, NormalisePlacesKeepsTheRuleOnAnyList) {
  // The rule as it reads: a place goes when an equal one comes earlier or another holds it.
  const auto reference = [](const std::vector<Path> &ps) {
    std::vector<Path> out;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      bool drop = false;
      // Equal places need the j < i test, because a place also contains itself: with ~/a twice,
      // containment alone would drop both. Here the first has no equal before it and stays, and
      // the second is dropped.
      for (std::size_t j = 0; j < ps.size(); ++j)
        if (j != i && (ps[j] == ps[i] ? j < i : placeContains(ps[j], ps[i])))
          drop = true;
      if (!drop)
        out.push_back(ps[i]);
    }
    return out;
  };
  // The fixed seed gives the same lists on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t n) {
    // Unsigned overflow wraps by definition, which this generator relies on. The result comes from
    // the upper 16 bits, as the low bits of such a generator repeat quickly, and lies from 0 to n
    // - 1.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  const Root roots[] = {Root::FromRoot, Root::FromHome, Root::FromWorkdir};
  // "a" and "ab" would expose a containment check that compares characters instead of whole
  // segments, and "A" one that ignores case.
  const char *names[] = {"a", "b", "A", "ab"};
  for (int round = 0; round < 500; ++round) {
    // Up to 8 places with at most 3 segments from four names, so equal and nested places turn up
    // often.
    std::vector<Path> ps(next(9));
    for (auto &p : ps) {
      p.pathRoot = roots[next(3)];
      p.pathSegments.resize(next(4));
      for (auto &seg : p.pathSegments)
        seg = names[next(4)];
    }
    EXPECT_EQ(normalisePlaces(ps), reference(ps)) << show(ps);
  }
}

TEST(Narrowing, NarrowPowers) {
  using enum CliTool;
  struct Case {
    std::vector<Power> granted, wanted;
    bool allowed;
  };
  // Wanting nothing is allowed under any grant, whether as an empty list or as a power within no
  // place. Wanting anywhere takes a grant of anywhere, and each tool is judged by its own grants:
  // Write anywhere gives no reading. The places of one wanted power may be covered by different
  // granted powers. "/" does not hold ~/a, because the roots differ.
  const Case cases[] = {
      {{}, {}, true},
      {{}, {R({"~/a"})}, false},
      {{}, {Power{ReadFiles, Within{}}}, true},
      {{Rany}, {R({"~/a"})}, true},
      {{R({"~"})}, {Rany}, false},
      {{R({"~/a"})}, {R({"~/a/b"})}, true},
      {{R({"~/a"})}, {R({"~/a"})}, true},
      {{R({"~/a/b"})}, {R({"~/a"})}, false},
      {{R({"/"})}, {R({"~/a"})}, false},
      {{Wany}, {R({"~"})}, false},
      {{R({"~/a", "/srv"})}, {R({"~/a/x", "/srv/y"})}, true},
      {{R({"~/a"}), R({"/srv"})}, {R({"~/a/x", "/srv/y"})}, true},
      {{R({"~/a"})}, {R({"~/a/x"}), R({"/etc"})}, false},
      {{Rany, Wany}, {anywhere(RunCommands)}, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(narrowPowers(c.granted, c.wanted), c.allowed);

  // The relation is strict: equal powers are not narrower than themselves, and the first argument
  // is the one tested for being narrower.
  EXPECT_FALSE(narrowerThan({R({"~"})}, {R({"~"})}));
  EXPECT_TRUE(narrowerThan({R({"~/a"})}, {R({"~"})}));
  EXPECT_FALSE(narrowerThan({R({"~"})}, {R({"~/a"})}));

  const Profile one{"files", 1, {R({"~"})}};
  // Name and version must match before the powers count. The profile "file" is not covered
  // although it wants no powers at all.
  EXPECT_TRUE(profileCovers(one, Profile{"files", 1, {R({"~/a"})}}));
  EXPECT_FALSE(profileCovers(one, Profile{"files", 2, {R({"~/a"})}}));
  EXPECT_FALSE(profileCovers(one, Profile{"file", 1, {}}));
  EXPECT_FALSE(profileCovers(one, Profile{"files", 1, {Rany}}));
  EXPECT_TRUE(profileCovers(ProfileRef{"f", 3, {Rany}}, ProfileRef{"f", 3, {R({"/x"})}}));
  EXPECT_FALSE(profileCovers(ProfileRef{"f", 3, {Rany}}, ProfileRef{"f", 4, {}}));
}

TEST(Narrowing, NarrowPowersKeepsTheRuleOnAnyLists) {
  // The rule as it reads: each wanted power against the reach its tool is granted, each
  // wanted place held by some granted place.
  const auto reference = [](const std::vector<Power> &granted, const std::vector<Power> &wanted) {
    for (const auto &w : wanted) {
      // The grant is reduced to one reach for this tool, so places from several granted powers
      // count together.
      const Reach g = reachOf({w.powerTool}, granted);
      // This must come before the look at the wanted reach: a grant of anywhere also covers a wish
      // for anywhere, which the next check refuses. Past both checks the two reaches are Within,
      // as the std::get calls below need.
      if (std::holds_alternative<Anywhere>(g))
        continue;
      if (std::holds_alternative<Anywhere>(w.powerReach))
        return false;
      // A wanted power within no place skips this loop and is therefore allowed.
      for (const auto &p : std::get<Within>(w.powerReach).withinPlaces) {
        bool held = false;
        for (const auto &gp : std::get<Within>(g).withinPlaces)
          held = held || placeContains(gp, p);
        if (!held)
          return false;
      }
    }
    return true;
  };
  std::uint32_t seed = 54321;
  const auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  const Root roots[] = {Root::FromRoot, Root::FromHome, Root::FromWorkdir};
  const char *names[] = {"a", "b", "ab"};
  // The bound is exclusive: powers(5) gives 0 to 4 powers and powers(3) gives 0 to 2.
  const auto powers = [&](std::uint32_t most) {
    std::vector<Power> out(next(most));
    for (auto &power : out) {
      // Only the first two tools, Read and Write, are drawn, so wanted and granted tools often
      // match.
      power.powerTool = toolAt(static_cast<int>(next(2)));
      // About one power in six skips the assignment at the end and keeps the reach it was created
      // with. The anywhere cases therefore depend on the default reach of a Power.
      if (next(6) == 0)
        continue; // anywhere
      std::vector<Path> ps(next(4));
      for (auto &p : ps) {
        p.pathRoot = roots[next(3)];
        p.pathSegments.resize(next(3));
        for (auto &seg : p.pathSegments)
          seg = names[next(3)];
      }
      power.powerReach = Within{ps};
    }
    return out;
  };
  int allowed = 0;
  for (int round = 0; round < 2000; ++round) {
    // The granted list is drawn first, then the wanted one. Swapping them would change every later
    // list for the same seed.
    const auto granted = powers(5), wanted = powers(3);
    const bool expected = reference(granted, wanted);
    allowed += expected;
    EXPECT_EQ(narrowPowers(granted, wanted), expected) << show(granted) << " / " << show(wanted);
  }
  // The limits are a tenth and nine tenths of the 2000 rounds. If a change to the generator tilts
  // the mix past them, the comparison above would mostly see one answer, and these checks fail.
  EXPECT_GT(allowed, 200); // both answers are well tried
  EXPECT_LT(allowed, 1800);
}

TEST(Narrowing, ProfileWithin) {
  const Runs agent = Narrowable{[](const std::vector<Power> &rights) {
    return Profile{"agent", 2, rights};
  }};
  // The second argument is what the profile is built from and the third is the limit its powers
  // must fit. Read in ~/a fits within ~, while Read anywhere does not and gives no profile.
  EXPECT_EQ(profileWithin(agent, {R({"~/a"})}, {R({"~"})}), (Profile{"agent", 2, {R({"~/a"})}}));
  EXPECT_EQ(profileWithin(agent, {Rany}, {R({"~"})}), std::nullopt);
  // A fixed profile is judged by its own powers: the server has none, so it fits even an empty
  // limit whatever the second argument holds.
  EXPECT_EQ(profileWithin(Fixed{serverProfile}, {Rany}, {}), serverProfile);
  EXPECT_EQ(profileWithin(Fixed{Profile{"x", 1, {Wany}}}, {Wany}, {Rany}), std::nullopt);
}

TEST(Narrowing, Disclosure) {
  // Only reading discloses anything, so neither Write nor Run counts here, even without a limit on
  // places.
  EXPECT_EQ(disclosureOf({Wany, anywhere(CliTool::RunCommands)}), std::nullopt);
  EXPECT_EQ(disclosureOf({R({"workdir", "workdir/x"})}), std::nullopt);
  // Reading the working folder is not reported, so only ~/docs is left. When nothing is left the
  // answer is nullopt, not an empty list.
  EXPECT_EQ(disclosureOf({R({"workdir"}), R({"~/docs"})}), Disclosure{FilesIn{places({"~/docs"})}});
  // Reading anywhere replaces the listed places, whichever of the two powers comes first.
  EXPECT_EQ(disclosureOf({R({"~/x"}), Rany}), Disclosure{AnyFile{}});
  EXPECT_EQ(disclosureOf({Rany, R({"~/x"})}), Disclosure{AnyFile{}});
  EXPECT_EQ(disclosureOf({}), std::nullopt);
  // Drops workdir and everything below it, and keeps the rest in order.
  EXPECT_EQ(placesOutsideWorkdir(places({"workdir/a", "/x", "workdir", "~"})), places({"/x", "~"}));
}

// ---- Places on disk -----------------------------------------------------------------------

TEST(PlacesOnDisk, Paths) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/etc/x", "/etc/x"},
      {"~", "/home/u"},
      {"~/docs", "/home/u/docs"},
      {"workdir", "/tmp/w"},
      {"workdir/out", "/tmp/w/out"},
  };
  for (const auto &[text, path] : cases)
    EXPECT_EQ(placePath("/home/u", "/tmp/w", place(text)), path);
  // The home is used as it stands: its backslashes remain, and the segments are added with "/".
  // For the same reason a home of "/" gives "//x" below.
  EXPECT_EQ(placePath("C:\\Users\\u", "/tmp/w", place("~/docs")), "C:\\Users\\u/docs");
  EXPECT_EQ(placePath("/", "/tmp/w", place("~/x")), "//x");
  // Without segments the base comes back unchanged, with its trailing slash. Each segment brings
  // its own leading slash, so an empty base gives "/a/b".
  EXPECT_EQ(appendSegments({}, "base/"), "base/");
  EXPECT_EQ(appendSegments({"a", "b"}, ""), "/a/b");
}

TEST(PlacesOnDisk, CommonPlace) {
  EXPECT_EQ(commonSegments({"a", "b", "c"}, {"a", "b", "d"}), (Segments{"a", "b"}));
  EXPECT_EQ(commonSegments({"a"}, {"A"}), Segments{});
  EXPECT_EQ(commonPlace({}), std::nullopt);
  // The result keeps the leading segments that all places share: ~/a/b and ~/a/c agree on "a"
  // only. With no shared segment the common root itself remains, as for ~/a and ~/b.
  EXPECT_EQ(commonPlace(places({"~/a/b", "~/a/c"})), place("~/a"));
  EXPECT_EQ(commonPlace(places({"~/a", "~/b"})), place("~"));
  // Places with different roots have nothing in common even when their segments match.
  EXPECT_EQ(commonPlace(places({"~/a", "/a"})), std::nullopt);
  EXPECT_EQ(commonPlace(places({"workdir/x"})), place("workdir/x"));
  EXPECT_EQ(commonPlace(places({"~/a/b", "~/a"})), place("~/a"));
  // The shared part shrinks with each place: the first two agree on ~/a, and ~/c reduces that to
  // ~.
  EXPECT_EQ(commonPlace(places({"~/a", "~/a/b", "~/c"})), place("~"));
}

// ---- Telling a profile --------------------------------------------------------------------

TEST(TellingProfiles, RefText) {
  using enum CliTool;
  // Without powers the ", using" part is left out altogether.
  EXPECT_EQ(profileRefText(ProfileRef{"server", 1, {}}), "server version 1");
  EXPECT_EQ(profileRefText(ProfileRef{"", 0, {}}), " version 0");
  EXPECT_EQ(
      profileRefText(ProfileRef{"files", -3, {R({"workdir"}), R({"~/a", "/b"}), anywhere(UseWeb)}}),
      "files version -3, using Read in workdir; Read in ~/a, /b; Web");
}

TEST(TellingProfiles, Lines) {
  using enum CliTool;
  using Lines = std::vector<std::string>;
  // The start shared by both disclosure sentences; the tests add the ending for listed places or
  // for any file.
  const std::string learn =
      "the site that asks writes the question and reads the answer, so it can learn what ";
  // "can use" lists every place, while the sentence about what the site learns leaves out the
  // working folder, so only ~/docs appears there.
  EXPECT_EQ(profileLines(Profile{
                "files", 3, {R({"~/docs", "workdir"}), W({"workdir"}), anywhere(RunCommands)}}),
            (Lines{"files, version 3", "can use: Read in ~/docs, workdir; Write in workdir; Run",
                   learn + "the files in ~/docs hold"}));
  EXPECT_EQ(profileLines(serverProfile), (Lines{"server, version 1", "can use: nothing"}));
  // Writing, running and the web add no disclosure line, so there are two lines and not three.
  // Reading only within workdir gives the same result below.
  EXPECT_EQ(profileLines(Profile{"", 0, {Wany, anywhere(RunCommands), within(UseWeb, {"~"})}}),
            (Lines{", version 0", "can use: Write; Run; Web in ~"}));
  EXPECT_EQ(profileLines(Profile{"a", -1, {R({"workdir", "workdir/x"})}}),
            (Lines{"a, version -1", "can use: Read in workdir, workdir/x"}));
  // Only the third line, the disclosure, is compared. Reading anywhere in the last power overrides
  // the places named by the others.
  EXPECT_EQ(profileLines(Profile{"a", 1, {R({"~/docs"}), R({"/srv/data", "~/docs/old"}), Rany}})[2],
            learn + "any file you can read holds");
  // The places of both powers are pooled for the disclosure: workdir is left out, ~/docs/old falls
  // under ~/docs, and the repeated ~/docs counts once. The "can use" line still shows them all.
  EXPECT_EQ(profileLines(Profile{
                "a", 1, {R({"~/docs", "workdir", "/srv/data"}), R({"~/docs/old", "~/docs"})}}),
            (Lines{"a, version 1",
                   "can use: Read in ~/docs, workdir, /srv/data; Read in ~/docs/old, ~/docs",
                   learn + "the files in ~/docs, /srv/data hold"}));
  EXPECT_EQ(disclosureSentence(AnyFile{}), learn + "any file you can read holds");
}

// ---- JSON forms -------------------------------------------------------------------------

// A document read with a reader: the value, or the failure as a person reads it.
template <class T, class F> std::expected<T, std::string> readDoc(std::string_view text, F reader) {
  auto json = parseJson(text);
  // The prefix marks text that is not JSON at all, so a test that expects a refusal by the reader
  // cannot pass because of a typing slip in its document.
  if (!json)
    return std::unexpected("syntax: " + json.error().message);
  auto v = reader(JsonCursor(*json));
  if (!v)
    return std::unexpected(v.error().text());
  return std::move(*v);
}

TEST(PowerJson, ReadingOnePower) {
  using enum CliTool;
  // Ends just before the name of the JSON type, which the cases below append.
  const std::string notObject =
      "Error in $: parsing a right failed, expected Object, but encountered ";
  struct Case {
    std::string json;
    std::variant<std::string, Power> result;
  };
  // Unknown keys are reported before a missing "tool", and in sorted order: "b" before "tools".
  // Wrong JSON types come before wrong meanings, so ["notes", 7] fails at $.in[1] although "notes"
  // is relative, and the unknown tool Fly is named only when "in" is a list. A null "in" counts as
  // absent, but a null "tool" is refused. Refusals about meaning carry the path of the whole
  // object, not of the single place.
  const Case cases[] = {
      {R"({"tool": "Read"})", anywhere(ReadFiles)},
      {R"({"tool": "Write", "in": null})", anywhere(WriteFiles)},
      {R"({"in": null, "tool": "Web"})", anywhere(UseWeb)},
      {R"({"tool": "Run"})", anywhere(RunCommands)},
      {R"({"tool": "Read", "in": ["~/notes", "workdir"]})",
       within(ReadFiles, {"~/notes", "workdir"})},
      {R"({"tool": "Write", "in": ["/etc", "/etc"]})", within(WriteFiles, {"/etc", "/etc"})},
      {R"({"tool": "Read", "in": []})", "Error in $: Read in no place gives nothing; leave it out"},
      {R"({"tool": "Run", "in": []})", "Error in $: Run takes no places yet; give it without them"},
      {R"({"tool": "Web", "in": ["~"]})",
       "Error in $: Web takes no places yet; give it without them"},
      {R"({"tool": "Run", "in": ["notes"]})",
       "Error in $: Run takes no places yet; give it without them"},
      {R"({"tool": "Read", "in": ["~/notes", "notes", ".."]})",
       "Error in $: the place notes is relative; start it with /, ~ or workdir"},
      {R"({"tool": "Read", "in": [""]})", "Error in $: a place is empty"},
      {R"({"tool": "Read", "in": ["notes", 7]})",
       "Error in $.in[1]: parsing Text failed, expected String, but encountered Number"},
      {R"({"tool": "Read", "in": "~/notes"})",
       "Error in $.in: parsing [] failed, expected Array, but encountered String"},
      {R"({"tool": "Run", "in": [5]})",
       "Error in $.in[0]: parsing Text failed, expected String, but encountered Number"},
      {R"({"tool": "read"})",
       "Error in $: there is no tool called read; there are Read Write Run Web"},
      {R"({"tool": ""})", "Error in $: there is no tool called ; there are Read Write Run Web"},
      {R"({"tool": "Fly", "in": 5})",
       "Error in $.in: parsing [] failed, expected Array, but encountered Number"},
      {R"({"tool": "Fly", "in": []})",
       "Error in $: there is no tool called Fly; there are Read Write Run Web"},
      {R"({"tool": 5})",
       "Error in $.tool: parsing Text failed, expected String, but encountered Number"},
      {R"({"tool": null})",
       "Error in $.tool: parsing Text failed, expected String, but encountered Null"},
      {R"({})", "Error in $: key \"tool\" not found"},
      {R"({"in": ["~/notes"]})", "Error in $: key \"tool\" not found"},
      {R"({"tool": "Read", "where": ["~"]})",
       "Error in $: a right has no \"where\"; it has tool in"},
      {R"({"Tool": "Read"})", "Error in $: a right has no \"Tool\"; it has tool in"},
      {R"({"tools": "Read", "b": 1})",
       "Error in $: a right has no \"b\" \"tools\"; it has tool in"},
      {R"("Read")", notObject + "String"},
      {"null", notObject + "Null"},
      {"3", notObject + "Number"},
      {"true", notObject + "Boolean"},
      {"[]", notObject + "Array"},
      // Hostile texts from a page: escapes decode to control characters, which are refused and
      // shown escaped.
      {R"({"tool": "Read", "in": ["~/Documents\u0000/x"]})",
       "Error in $: the place ~/Documents\\u0000/x has a control character in it"},
      {R"({"tool": "Read", "in": ["~/a\u001b[2K\r"]})",
       "Error in $: the place ~/a\\u001b[2K\\r has a control character in it"},
      {R"({"tool": "Re\u001bad"})",
       "Error in $: there is no tool called Re\\u001bad; there are Read Write Run Web"},
      {R"({"tool": "Write", "in": ["~other/x"]})",
       "Error in $: the place ~other/x is another user's home; only ~ is read"},
      {R"({"tool": "Write", "in": ["/srv/a\\..\\b"]})",
       "Error in $: the place /srv/a\\..\\b has .. in it"},
      {R"({"tool": "Read", "in": ["~/\u00e9t\u00e9"]})", within(ReadFiles, {"~/\u00e9t\u00e9"})},
  };
  for (const auto &c : cases) {
    const auto got = powerFromText(c.json);
    if (const auto *sentence = std::get_if<std::string>(&c.result)) {
      // Guards the error() call below, as in the other tables.
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error(), *sentence) << c.json;
    } else {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
      EXPECT_EQ(*got, std::get<Power>(c.result)) << c.json;
    }
  }
}

TEST(PowerJson, PowerFromTextWholeDocument) {
  // Failures of the JSON syntax come without the "Error in $" path, since there is no value to
  // point into.
  EXPECT_EQ(powerFromText("").error(), "Unexpected end-of-input, expecting JSON value");
  EXPECT_EQ(powerFromText(R"({"tool":"Read"} x)").error(), "Trailing garbage");
  // The wrong type is reported rather than the trailing x, although the same ending after a valid
  // power gives "Trailing garbage" above.
  EXPECT_EQ(powerFromText(R"("Read" x)").error(),
            "Error in $: parsing a right failed, expected Object, but encountered String");
  EXPECT_FALSE(powerFromText("Read").has_value());
  EXPECT_EQ(powerFromText(" {\"tool\":\"Read\"}\n"), anywhere(CliTool::ReadFiles));
}

TEST(PowerJson, ReadingLists) {
  using enum CliTool;
  const auto list = [](std::string_view text) {
    return readDoc<std::vector<Power>>(text, parsePowerList);
  };
  EXPECT_EQ(list("[]"), std::vector<Power>{});
  // The list is not normalised: the same power twice stays twice.
  EXPECT_EQ(list(R"([{"tool": "Read"}, {"tool": "Read"}])"),
            (std::vector{anywhere(ReadFiles), anywhere(ReadFiles)}));
  // Reading stops at the first bad element, so index 1 is named and the number after it is not.
  EXPECT_EQ(list(R"([{"tool": "Web"}, "Read", 3])").error(),
            "Error in $[1]: parsing a right failed, expected Object, but encountered String");
  EXPECT_EQ(list(R"([{"tool": "Read", "in": []}])").error(),
            "Error in $[0]: Read in no place gives nothing; leave it out");
  EXPECT_EQ(list(R"({"tool": "Read"})").error(),
            "Error in $: parsing [] failed, expected Array, but encountered Object");
}

TEST(PowerJson, Writing) {
  using enum CliTool;
  // Keys are written in alphabetical order, "in" before "tool". A power for anywhere has no "in",
  // while one within no place writes an empty list, so the two stay distinct. In the last row the
  // characters below a space are escaped but 0x7f is written as it is.
  const std::pair<Power, std::string> cases[] = {
      {anywhere(ReadFiles), R"({"tool":"Read"})"},
      {anywhere(WriteFiles), R"({"tool":"Write"})"},
      {anywhere(RunCommands), R"({"tool":"Run"})"},
      {anywhere(UseWeb), R"({"tool":"Web"})"},
      {within(ReadFiles, {"~/notes", "/etc"}), R"({"in":["~/notes","/etc"],"tool":"Read"})"},
      {within(WriteFiles, {"workdir"}), R"({"in":["workdir"],"tool":"Write"})"},
      {within(ReadFiles, {"~", "/"}), R"({"in":["~","/"],"tool":"Read"})"},
      {Power{WriteFiles, Within{}}, R"({"in":[],"tool":"Write"})"},
      {within(RunCommands, {"workdir"}), R"({"in":["workdir"],"tool":"Run"})"},
      {within(ReadFiles, {"/a\"b\\c/d"}), R"({"in":["/a\"b\\c/d"],"tool":"Read"})"},
      // Written whatever it holds, control characters escaped as the writer escapes them.
      {Power{ReadFiles, Within{{Path{Root::FromHome, {std::string("a\0\b\f\n\x7f", 6)}}}}},
       "{\"in\":[\"~/a\\u0000\\u0008\\u000c\\n\x7f\"],\"tool\":\"Read\"}"},
  };
  std::vector<Power> all;
  for (const auto &[power, text] : cases) {
    // Three routes lead to the same text, one of them through a JSON value; they must agree byte
    // for byte.
    EXPECT_EQ(powerToEncoding(power), text);
    EXPECT_EQ(writeJson(powerToJson(power)), text);
    EXPECT_EQ(powerJsonText(power), text);
    all.push_back(power);
  }
  // Compares the direct writing of a list with the one through a JSON value, using every power
  // from the table.
  EXPECT_EQ(powersToEncoding(all), writeJson(powersToJson(all)));
  EXPECT_EQ(powersToEncoding({}), "[]");
  EXPECT_EQ(powersToEncoding({anywhere(ReadFiles), within(WriteFiles, {"workdir"})}),
            R"([{"tool":"Read"},{"in":["workdir"],"tool":"Write"}])");
}

TEST(PowerJson, WhatIsWrittenReadsBack) {
  using enum CliTool;
  for (const auto &p : {anywhere(ReadFiles), anywhere(RunCommands), anywhere(UseWeb),
                        within(WriteFiles, {"~/notes", "~/notes", "/srv/x y", "workdir/a\\b"}),
                        within(ReadFiles, {"/a\"b\\c"})})
    EXPECT_EQ(powerFromText(powerJsonText(p)), p) << powerJsonText(p);
  // The writer accepts more than the reader: a power built by hand within no place, or for Web
  // with places, is written without complaint and refused on reading.
  EXPECT_EQ(powerFromText(powerJsonText(Power{ReadFiles, Within{}})).error(),
            "Error in $: Read in no place gives nothing; leave it out");
  EXPECT_EQ(powerFromText(powerJsonText(within(UseWeb, {"~"}))).error(),
            "Error in $: Web takes no places yet; give it without them");
}

TEST(ProfileRefJson, Writing) {
  using enum CliTool;
  const ProfileRef ref{"server", 1, {within(ReadFiles, {"workdir"}), anywhere(UseWeb)}};
  EXPECT_EQ(
      writeJson(profileRefToJson(ref)),
      R"({"power":[{"in":["workdir"],"tool":"Read"},{"tool":"Web"}],"profile":"server","version":1})");
  // An empty power list leaves out the "power" key instead of writing an empty array.
  EXPECT_EQ(writeJson(profileRefToJson(ProfileRef{"server", 1, {}})),
            R"({"profile":"server","version":1})");
  // The lowest 64-bit value is spelled as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal, and the minus sign would apply only afterwards.
  EXPECT_EQ(writeJson(profileRefToJson(ProfileRef{"x", -9223372036854775807 - 1, {}})),
            R"({"profile":"x","version":-9223372036854775808})");
}

TEST(ProfileRefJson, Reading) {
  using enum CliTool;
  const auto ref = [](std::string_view text) { return readDoc<ProfileRef>(text, parseProfileRef); };
  const ProfileRef server{"server", 1, {}};
  // A missing, an empty and a null "power" all mean no powers and give equal values.
  EXPECT_EQ(ref(R"({"profile": "server", "version": 1})"), server);
  EXPECT_EQ(ref(R"({"profile": "server", "version": 1, "power": []})"), server);
  EXPECT_EQ(ref(R"({"profile": "server", "version": 1, "power": null})"), server);
  // 3.0 is a whole number and reads as 3, the place is tidied to ~/a, and a name of a single space
  // is kept untrimmed.
  EXPECT_EQ(
      ref(R"({"profile": " ", "version": 3.0, "power": [{"tool": "Read", "in": ["~//a/"]}]})"),
      (ProfileRef{" ", 3, {within(ReadFiles, {"~/a"})}}));
  // What counts is the value and not the spelling, so an exponent is accepted when the result is
  // whole.
  EXPECT_EQ(ref(R"({"profile": "p", "version": 1e3})")->refVersion, 1000);
  EXPECT_EQ(ref(R"({"profile": "p", "version": -1})")->refVersion, -1);
  EXPECT_EQ(ref(R"({"profile": "p", "version": 0})")->refVersion, 0);

  const std::string range =
      "parsing Int failed, value is either floating or will cause over or underflow ";
  // The unknown "note" is reported ahead of the missing "profile". The refused version
  // 9223372036854775808 is one above the largest signed 64-bit value. Powers are read in order and
  // the first failure wins: in the last row the refusal of Run at index 0 hides the wrong type at
  // index 1, and the path runs down to the element, as in $.power[1].in[0].
  const std::pair<std::string, std::string> refused[] = {
      {R"([])", "Error in $: parsing a profile failed, expected Object, but encountered Array"},
      {R"({"version": 1, "note": "x"})",
       "Error in $: a profile has no \"note\"; it has profile version power"},
      {R"({"version": 1})", "Error in $: key \"profile\" not found"},
      {R"({"profile": 1, "version": 1})",
       "Error in $.profile: parsing Text failed, expected String, but encountered Number"},
      {R"({"profile": "p"})", "Error in $: key \"version\" not found"},
      {R"({"profile": "p", "version": "1"})",
       "Error in $.version: parsing Int failed, expected Number, but encountered String"},
      {R"({"profile": "p", "version": 3.5})", "Error in $.version: " + range + "3.5"},
      {R"({"profile": "p", "version": 9223372036854775808})",
       "Error in $.version: " + range + "9.223372036854775808e18"},
      {R"({"profile": "p", "version": 1, "power": {}})",
       "Error in $.power: parsing [] failed, expected Array, but encountered Object"},
      {R"({"profile": "p", "version": 1, "power": [{"tool": "Read"}, {"tool": "Read", "in": [1]}, 5]})",
       "Error in $.power[1].in[0]: parsing Text failed, expected String, but encountered Number"},
      {R"({"profile": "p", "version": 1, "power": [{"tool": "Run", "in": ["~"]}, 5]})",
       "Error in $.power[0]: Run takes no places yet; give it without them"},
  };
  for (const auto &[text, failure] : refused)
    EXPECT_EQ(ref(text).error(), failure) << text;
}

} // namespace
} // namespace llm
