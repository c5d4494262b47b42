/*
 * Checks how typed values are read out of parsed JSON and how a failure names its place. Each test
 * parses or builds a value, walks cursors down from a root one step at a time, and compares the
 * value read or the failure's wording. A failure holds a bare reason, and text() puts "Error in $"
 * and the cursor's path in front of it, so checks about places compare text().
 */
#include "Json/Read.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

Json parsed(std::string_view doc) {
  auto v = parseJson(doc);
  EXPECT_TRUE(v) << doc;
  return v.value_or(Json());
}

TEST(JsonPath, Text) {
  struct Case {
    JsonPath path;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{std::string("sites"), std::size_t{1}}, ".sites[1]"},
      {{std::string("screeners"), std::string("my screener")}, ".screeners['my screener']"},
      {{std::string("")}, "['']"},
      {{std::string("a1b2")}, ".a1b2"},
      {{std::string("1a")}, "['1a']"},
      {{std::string("it's\\")}, "['it\\'s\\\\']"},
      {{std::string("max-pending")}, "['max-pending']"},
      {{std::string("a_b")}, "['a_b']"},
      {{std::string("\u00e9t\u00e9")}, ".\u00e9t\u00e9"},             // Ll
      {{std::string("\u65e5\u672c")}, ".\u65e5\u672c"},               // Lo
      {{std::string("x\u0663\u00b2\u2165")}, ".x\u0663\u00b2\u2165"}, // Nd, No, Nl
      {{std::string("\u0663x")}, "['\u0663x']"},                      // a digit first
      {{std::string("a\u0301")}, "['a\u0301']"},                      // a combining mark
      {{std::string("\U0001D400")}, ".\U0001D400"},                   // a letter above the BMP
      {{std::string("a\xff")}, "['a\xff']"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(jsonPathText(c.path), c.text) << c.text;
}

TEST(JsonCursor, PathsAndFailures) {
  const Json doc = parsed(R"({"sites": [{"origin": 1}, {"grants": [{"my key": null}]}]})");
  const JsonCursor root(doc);
  const JsonCursor sites = root.at("sites", *doc.find("sites"));
  const Json &second = (*sites.json().asArray())[1];
  // at() takes the step and the value on the caller's word: further down, sites.at(0, second)
  // gives .sites[0] although second is element 1.
  const JsonCursor site = sites.at(1, second);
  const JsonCursor grants = site.at("grants", *second.find("grants"));
  const JsonCursor grant = grants.at(0, (*grants.json().asArray())[0]);
  const JsonCursor member = grant.at("my key", *grant.json().find("my key"));
  EXPECT_EQ(member.fail("boom").text(), "Error in $.sites[1].grants[0]['my key']: boom");
  EXPECT_EQ(root.fail("boom").text(), "Error in $: boom");
  // Siblings share their parent's steps without disturbing each other.
  EXPECT_EQ(jsonPathText(sites.at(0, second).path()), ".sites[0]");
  EXPECT_EQ(jsonPathText(site.path()), ".sites[1]");
  // A member reached through a parent cursor that is gone, and a member made by a reader
  // rather than found in the document, still have their places.
  const auto origin = requiredKey(
      root.at("sites", *doc.find("sites")).at(0, sites.json().asArray()->front()), "origin");
  ASSERT_TRUE(origin);
  EXPECT_EQ(
      readText(*origin).error().text(),
      "Error in $.sites[0].origin: parsing Text failed, expected String, but encountered Number");
  const Json made(true);
  EXPECT_EQ(jsonPathText(site.at("made", made).path()), ".sites[1].made");
}

TEST(JsonRead, KindMismatches) {
  // The value at each index is of the kind named at the same index in kinds, so both arrays and
  // the index tests in the loop must change together.
  const Json values[] = {Json(),    Json(true),        Json(1),
                         Json("s"), Json(JsonArray{}), Json(JsonObject{})};
  const char *kinds[] = {"Null", "Boolean", "Number", "String", "Array", "Object"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const JsonCursor c(values[i]);
    const std::string found = kinds[i];
    // Each reader is skipped for the one kind it accepts; for the other five the reason names what
    // was expected and what was found.
    if (i != 5) {
      EXPECT_EQ(readObject(c, "limits").error().reason,
                "parsing limits failed, expected Object, but encountered " + found);
    }
    if (i != 4) {
      EXPECT_EQ(readArray(c).error().reason,
                "parsing [] failed, expected Array, but encountered " + found);
    }
    if (i != 3) {
      EXPECT_EQ(readText(c).error().reason,
                "parsing Text failed, expected String, but encountered " + found);
    }
    if (i != 1) {
      EXPECT_EQ(readBool(c).error().reason, "expected Bool, but encountered " + found);
    }
    if (i != 2) {
      EXPECT_EQ(readInt64(c).error().reason,
                "parsing Int failed, expected Number, but encountered " + found);
      EXPECT_EQ(readNumber(c, "Seconds").error().reason,
                "parsing Seconds failed, expected Number, but encountered " + found);
    }
  }
  EXPECT_EQ(readText(JsonCursor(values[3])), "s");
  EXPECT_EQ(readBool(JsonCursor(values[1])), true);
}

TEST(JsonRead, Int64) {
  struct Case {
    std::string_view literal;
    // Empty for a literal that must be refused; shown then holds the number as the reason prints
    // it.
    std::optional<std::int64_t> value;
    std::string_view shown;
  } cases[] = {
      {"5", 5, ""},
      {"5.0", 5, ""},
      {"5e0", 5, ""},
      {"50e-1", 5, ""},
      {"-3", -3, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "9.223372036854775808e18"},
      {"5.5", std::nullopt, "5.5"},
      {"8080.5", std::nullopt, "8080.5"},
      {"1e400", std::nullopt, "1.0e400"},
      {"1e-3", std::nullopt, "1.0e-3"},
  };
  for (const auto &c : cases) {
    const Json v = parsed(c.literal);
    // The value decides, not the spelling: 50e-1 is 5 and is read, while 9223372036854775808 is
    // one above INT64_MAX and is refused. Fractions and numbers out of range share one reason.
    const auto r = readInt64(JsonCursor(v));
    if (c.value) {
      EXPECT_EQ(r, *c.value) << c.literal;
    } else {
      ASSERT_FALSE(r) << c.literal;
      EXPECT_EQ(r.error().reason,
                "parsing Int failed, value is either floating or will cause over or underflow " +
                    std::string(c.shown));
    }
  }
}

TEST(JsonRead, Keys) {
  const Json doc = parsed(R"({"a": 1, "n": null, "say \"hi\"": 2})");
  const JsonCursor c(doc);
  EXPECT_EQ(jsonPathText(requiredKey(c, "a")->path()), ".a");
  EXPECT_EQ(requiredKey(c, "b").error().text(), "Error in $: key \"b\" not found");
  // The two UTF-8 bytes of this key appear as one decimal code point: U+00E9 is 233.
  EXPECT_EQ(requiredKey(c, "\u00e9").error().reason, "key \"\\233\" not found");
  EXPECT_TRUE(requiredKey(c, "n")); // present, though null
  // An optional key holding null counts as absent, unlike the required one above.
  EXPECT_FALSE(optionalKey(c, "n"));
  EXPECT_FALSE(optionalKey(c, "b"));
  EXPECT_EQ(optionalKey(c, "a")->json(), Json(1));
  EXPECT_EQ(readOptional(c, "n", std::int64_t{7}, readInt64), 7);
  EXPECT_EQ(readOptional(c, "a", std::int64_t{7}, readInt64), 1);
  // The fallback covers only an absent or null member; one of the wrong kind still fails, at the
  // member's own place.
  EXPECT_EQ(readOptional(c, "say \"hi\"", std::string(), readText).error().text(),
            "Error in $['say \"hi\"']: parsing Text failed, expected String, but encountered "
            "Number");
}

// The text readers: a text, nothing for an absent or null optional key, and the failures of
// the key and text readers at their places.
TEST(JsonRead, TextKeys) {
  const Json doc = parsed(R"({"o": {"t": "x", "n": null, "k": 1, "say \"hi\"": [1]}})");
  const JsonCursor o = *requiredKey(JsonCursor(doc), "o");
  EXPECT_EQ(requiredTextKey(o, "t"), "x");
  // value() takes off the outer result, so a success without a text is told apart from a failure.
  EXPECT_EQ(optionalTextKey(o, "t").value(), std::optional<std::string>("x"));
  EXPECT_EQ(optionalTextKey(o, "n").value(), std::nullopt);
  EXPECT_EQ(optionalTextKey(o, "absent").value(), std::nullopt);
  EXPECT_EQ(requiredTextKey(o, "absent").error().text(), "Error in $.o: key \"absent\" not found");
  const std::string notText = "parsing Text failed, expected String, but encountered ";
  // A missing key is reported at the object, $.o, but a key holding null at the key itself, $.o.n.
  EXPECT_EQ(requiredTextKey(o, "n").error().text(), "Error in $.o.n: " + notText + "Null");
  EXPECT_EQ(requiredTextKey(o, "k").error().text(), "Error in $.o.k: " + notText + "Number");
  EXPECT_EQ(optionalTextKey(o, "k").error().text(), "Error in $.o.k: " + notText + "Number");
  EXPECT_EQ(optionalTextKey(o, "say \"hi\"").error().text(),
            "Error in $.o['say \"hi\"']: " + notText + "Array");
  // t holds a text, not an object, and looking up a key in it fails as a missing key, not as a
  // wrong kind.
  EXPECT_EQ(requiredTextKey(*requiredKey(o, "t"), "t").error().text(),
            "Error in $.o.t: key \"t\" not found");
}

TEST(JsonRead, MapsInKeyOrder) {
  const Json doc = parsed(R"({"b": 2, "a": 1, "c": "x", "B": 0})");
  // One entry that does not read fails the whole map. The label is used only when the value is no
  // object, as in the last check.
  const auto r = readMap<std::int64_t>(JsonCursor(doc), "Map ~Text", readInt64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Error in $.c: parsing Int failed, expected Number, but encountered String");
  const Json good = parsed(R"({"b": 2, "a": 1})");
  // The expected map needs the same std::less<> as the result, or the two types could not be
  // compared.
  EXPECT_EQ(readMap<std::int64_t>(JsonCursor(good), "Map ~Text", readInt64),
            (std::map<std::string, std::int64_t, std::less<>>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(readMap<std::int64_t>(JsonCursor(Json(JsonArray{})), "Map", readInt64).error().reason,
            "parsing Map failed, expected Object, but encountered Array");
}

TEST(JsonRead, Lists) {
  const Json doc = parsed(R"([1, 2, "x"])");
  const auto r = readList<std::int64_t>(JsonCursor(doc), readInt64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Error in $[2]: parsing Int failed, expected Number, but encountered String");
  const Json good = parsed("[3, 4]");
  EXPECT_EQ(readList<std::int64_t>(JsonCursor(good), readInt64), (std::vector<std::int64_t>{3, 4}));
}

} // namespace
} // namespace llm
