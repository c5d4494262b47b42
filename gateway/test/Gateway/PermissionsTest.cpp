/*
 * Checks the outer forms of the permissions records: their JSON text, the readers with their error
 * messages, the date and time parser, field-by-field equality and the show notation. Most JSON
 * tests write a record, parse the text again and run a reader over it, with readWith turning the
 * outcome into either the value or a message. fullView supplies one view rich in edge cases to the
 * writing, reading, answer and equality tests, so a change to it also changes the exact text
 * expected from the writer.
 */
#include "Gateway/Permissions.hpp"

#include "Event/Samples.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace gateway {
namespace {

using samples::origin;

// A second of 60 is allowed, for leap seconds, and ps counts picoseconds within the second.
UtcTime at(int year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s,
           std::int64_t ps = 0) {
  return utcTime(year, month, day, h, m, s, ps);
}

// Reads a JSON text with a reader: the value, or the failure's text with its place.
template <class F> auto readWith(F reader, std::string_view text) {
  // The text must be well-formed JSON, since the result is dereferenced just below; malformed
  // bodies are tested through readPermissionsAnswer instead.
  auto json = llm::parseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  // The readers return different record types, so the value type is taken from what the given
  // reader yields.
  auto value = reader(llm::JsonCursor(*json));
  using T = std::decay_t<decltype(*value)>;
  // The error is flattened to its text, so a test can compare the result directly with a record,
  // or its error with a plain string.
  return value ? std::expected<T, std::string>(std::move(*value))
               : std::expected<T, std::string>(std::unexpected(value.error().text()));
}

// A success gives a text that matches none of the expected messages, so a reader that wrongly
// accepts its input shows up as a failed comparison.
template <class T> std::string failure(const std::expected<T, std::string> &result) {
  return result ? "(read)" : result.error();
}

// A view with every kind of member: present and absent optionals, an empty acceptance,
// texts that need escapes, a time to the picosecond and the count at both limits.
Permissions fullView() {
  // The years 999 and 12345 check padding to four digits and growth beyond them. The empty
  // acceptance beside an absent one makes sure that the two are not merged.
  return Permissions{
      true,
      "C:\\Users\\a \"b\"\\marrowvane.json",
      std::nullopt,
      true,
      {SiteView{
           origin("http://localhost:3000"),
           {GrantView{BackendLabel{"claude"}, ScopeName{"strict"}, Lasting::ThisRun, std::nullopt},
            GrantView{BackendLabel{"ol\tlama\x01"}, ScopeName{"op\xc3\xa9n"}, Lasting::Persisted, ""},
            GrantView{BackendLabel{"codex"}, ScopeName{"strict"}, Lasting::Persisted,
                      "NEEDS ACCEPTANCE of Read, Write"}},
           false,
           at(2025, 3, 1, 9, 15, 2, 1),
           std::numeric_limits<std::int64_t>::max()},
       SiteView{origin("https://b.example:8443"),
                {},
                true,
                std::nullopt,
                std::numeric_limits<std::int64_t>::min()}},
      {PendingView{origin("http://localhost:4000"), {}, at(999, 1, 2, 3, 4, 5)},
       PendingView{origin("http://localhost:5000"),
                   {BackendLabel{"b"}, BackendLabel{"a"}},
                   at(12345, 12, 31, 23, 59, 60, 500'000'000'000)}},
      {AskingView{Ref{"r-\"1\""}, origin("http://localhost:3000"), BackendLabel{"claude"},
                  at(2025, 3, 1, 9, 15, 2, 250'000'000'000)}}};
}

TEST(PermissionsJson, WritesEveryObjectCompactlyInKeyOrder) {
  // Keys are sorted by name within each object, whatever the order of the fields. Absent optionals
  // are treated in two ways: "source" and "locked" are written as null, while "acceptance" and
  // "lastUsed" are left out. Control characters are escaped, but the two bytes of é pass through
  // unchanged; that piece is an ordinary literal because a raw one would not interpret the hex
  // escapes. The counts appear with their full digits, not rounded or in exponent form.
  EXPECT_EQ(llm::writeJson(permissionsToJson(fullView())),
            R"({"asking":[{"backend":"claude","origin":"http://localhost:3000","ref":"r-\"1\"",)"
            R"("since":"2025-03-01T09:15:02.25Z"}],"configured":true,"locked":null,)"
            R"("pending":[{"backends":[],"origin":"http://localhost:4000",)"
            R"("since":"0999-01-02T03:04:05Z"},{"backends":["b","a"],)"
            R"("origin":"http://localhost:5000","since":"12345-12-31T23:59:60.5Z"}],)"
            R"("sites":[{"blocked":false,"grants":[{"backend":"claude","lasting":"this-run",)"
            R"("scope":"strict"},{"acceptance":"","backend":"ol\tlama\u0001",)"
            "\"lasting\":\"persisted\",\"scope\":\"op\xc3\xa9n\"},{\"acceptance\":\"NEEDS ACCEPTANCE of "
            R"(Read, Write","backend":"codex","lasting":"persisted","scope":"strict"}],)"
            R"("lastUsed":"2025-03-01T09:15:02.000000000001Z","origin":"http://localhost:3000",)"
            R"("requests":9223372036854775807},{"blocked":true,"grants":[],)"
            "\"origin\":\"https://b.example:8443\",\"requests\":-9223372036854775808}],"
            R"("source":"C:\\Users\\a \"b\"\\marrowvane.json","unsaved":true})");

  EXPECT_EQ(llm::writeJson(permissionsToJson(Permissions{})),
            R"({"asking":[],"configured":false,"locked":null,"pending":[],"sites":[],)"
            R"("source":null,"unsaved":false})");
}

TEST(PermissionsJson, EveryRecordReadsBackEqual) {
  const Permissions full = fullView();
  EXPECT_EQ(readWith(parsePermissions, llm::writeJson(permissionsToJson(full))), full);
  EXPECT_EQ(readWith(parsePermissions, llm::writeJson(permissionsToJson(Permissions{}))),
            Permissions{});
  Permissions locked = full;
  // An empty source is present and must not come back as an absent one.
  locked.pSource = "";
  locked.pLocked = "it is locked";
  EXPECT_EQ(readWith(parsePermissions, llm::writeJson(permissionsToJson(locked))), locked);

  // Times at the edges: a leap second, a picosecond before midnight, years past 9999 and
  // before year 1.
  for (const UtcTime &t :
       {at(2016, 12, 31, 23, 59, 60), at(2016, 12, 31, 23, 59, 60, 999'999'999'999),
        at(2024, 2, 29, 23, 59, 59, 999'999'999'999), at(10000, 1, 1, 0, 0, 0),
        UtcTime{-719528 - 365, 1}, UtcTime{365'242'500'000'000, 7}}) {
    // The same time goes through an optional field here and through required fields in the two
    // records below. Days are counted from 1970-01-01, so -719528 is the first day of year 0 and
    // 365 less is the first day of year -1. The largest day number is 10^12 Gregorian years of
    // 365.2425 days.
    const SiteView site{origin("http://a"), {}, false, t, 1};
    EXPECT_EQ(readWith(parseSiteView, llm::writeJson(siteViewToJson(site))), site)
        << utcTimeText(t);
    const PendingView pending{origin("http://a"), {BackendLabel{""}}, t};
    EXPECT_EQ(readWith(parsePendingView, llm::writeJson(pendingViewToJson(pending))), pending);
    const AskingView asking{Ref{""}, origin("http://a"), BackendLabel{""}, t};
    EXPECT_EQ(readWith(parseAskingView, llm::writeJson(askingViewToJson(asking))), asking);
  }
  // Each grant is also read alone, so a fault in one record is not hidden behind the list reader.
  for (const GrantView &g : full.pSites[0].svGrants)
    EXPECT_EQ(readWith(parseGrantView, llm::writeJson(grantViewToJson(g))), g);
  EXPECT_EQ(readWith(parseGrantViewList, llm::writeJson(grantViewsToJson(full.pSites[0].svGrants))),
            full.pSites[0].svGrants);
  EXPECT_EQ(readWith(parseSiteViewList, llm::writeJson(siteViewsToJson(full.pSites))), full.pSites);
  EXPECT_EQ(readWith(parsePendingViewList, llm::writeJson(pendingViewsToJson(full.pPending))),
            full.pPending);
  EXPECT_EQ(readWith(parseAskingViewList, llm::writeJson(askingViewsToJson(full.pAsking))),
            full.pAsking);
}

TEST(PermissionsJson, WhatTheReadersAcceptBeyondTheWriter) {
  // The three lists are required members, so they are added to both texts to let the optional ones
  // be the difference.
  const std::string grantsEtc = R"("sites":[],"pending":[],"asking":[])";
  // Missing "source"/"locked", null ones and extra members read the same; a capitalised
  // name stands for nothing.
  const Permissions plain{false, std::nullopt, std::nullopt, false, {}, {}, {}};
  EXPECT_EQ(readWith(parsePermissions, R"({"configured":false,"unsaved":false,)" + grantsEtc + "}"),
            plain);
  // "Source" with a capital is treated like the unknown "extra": names match by exact case, so
  // pSource stays absent.
  EXPECT_EQ(readWith(parsePermissions, R"({"configured":false,"unsaved":false,"source":null,)"
                                       R"("locked":null,"Source":"x","extra":[{}],)" +
                                           grantsEtc + "}"),
            plain);

  // The origin is normalised; the count is read by its value; null optionals are absent.
  const auto site = readWith(parseSiteView, R"({"origin":" HTTP://LocalHost:3000 ","grants":[],)"
                                            R"("blocked":true,"lastUsed":null,"requests":5e2})");
  ASSERT_TRUE(site.has_value()) << site.error();
  // The blanks around the origin are trimmed, and scheme and host are lower-cased.
  EXPECT_EQ(site->svOrigin.text(), "http://localhost:3000");
  EXPECT_EQ(site->svLastUsed, std::nullopt);
  EXPECT_EQ(site->svRequests, 500);
  // A count may be written in any JSON number form as long as its value is whole and fits 64 bits.
  // The last entry moves the decimal point two places to give exactly 9223372036854775807; a
  // detour through double would round that to 2^63 and overflow.
  for (const auto &[number, value] : std::initializer_list<std::pair<std::string, std::int64_t>>{
           {"3.0", 3},
           {"-1", -1},
           {"-0", 0},
           {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
           {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
           {"92233720368547758.07e2", std::numeric_limits<std::int64_t>::max()}}) {
    const auto s = readWith(parseSiteView, R"({"origin":"http://a","grants":[],"blocked":false,)"
                                           R"("requests":)" +
                                               number + "}");
    ASSERT_TRUE(s.has_value()) << number << ": " << s.error();
    EXPECT_EQ(s->svRequests, value) << number;
  }

  const auto grant =
      readWith(parseGrantView,
               R"({"backend":"","scope":"s","lasting":"persisted","acceptance":null,"x":1})");
  // An empty backend label is accepted, and the unknown member "x" is ignored.
  EXPECT_EQ(grant, (GrantView{BackendLabel{""}, ScopeName{"s"}, Lasting::Persisted, std::nullopt}));
  // An offset is subtracted.
  const auto asking = readWith(parseAskingView, R"({"ref":"r","origin":"http://a","backend":"b",)"
                                                R"("since":"2024-05-01 10:00:00.5+02:00"})");
  ASSERT_TRUE(asking.has_value()) << asking.error();
  // 10:00:00.5 at two hours ahead of UTC is 08:00:00.5 in UTC. The blank between date and time is
  // read like a T.
  EXPECT_EQ(asking->avSince, at(2024, 5, 1, 8, 0, 0, 500'000'000'000));
}

// Fixes the exact message and path of each failure. Paths start at $, add .name for a member and
// [n], counted from 0, for a list element. A missing member is reported at the object that lacks
// it, a bad value at the member itself.
TEST(PermissionsJson, FailuresWithTheirPlaces) {
  // These pieces are valid by themselves. Placed before a bad element, they prove that the index
  // in the message is counted: the bad site follows a good one and is reported as sites[1].
  const std::string site = R"({"origin":"http://a","grants":[],"blocked":false,"requests":1})";
  const std::string pending = R"({"origin":"http://a","backends":[],"since":"2024-05-01T10:00Z"})";
  const std::string rest = R"("unsaved":false,"sites":[],"pending":[],"asking":[])";
  // Drops the value and keeps the error, giving readers of different result types one common
  // signature, so that a single table can hold them.
  const auto as = [](auto reader) {
    return [reader](std::string_view text) {
      auto r = readWith(reader, text);
      return r ? std::expected<std::monostate, std::string>(std::monostate{})
               : std::expected<std::monostate, std::string>(std::unexpected(r.error()));
    };
  };
  struct Case {
    std::function<std::expected<std::monostate, std::string>(std::string_view)> read;
    std::string text;
    std::string message;
  };
  // Reading stops at the first failure, so a text need only be complete up to that point: the case
  // with "sites" as an object has no "pending" or "asking" and is still reported at $.sites.
  // Likewise the bad "since" of "x" is not mentioned, because backends[1] fails earlier. The count
  // 9223372036854775808 is one above the largest and gets the same message as 2.5. A null is
  // refused for "since", although the optional "lastUsed" accepts it.
  const Case cases[] = {
      {as(parsePermissions), "[]",
       "Error in $: parsing permissions failed, expected Object, but encountered Array"},
      {as(parsePermissions), R"({"unsaved":false})", "Error in $: key \"configured\" not found"},
      {as(parsePermissions), R"({"configured":null,)" + rest + "}",
       "Error in $.configured: expected Bool, but encountered Null"},
      {as(parsePermissions), R"({"configured":"true",)" + rest + "}",
       "Error in $.configured: expected Bool, but encountered String"},
      {as(parsePermissions), R"({"configured":true,"source":3,)" + rest + "}",
       "Error in $.source: parsing Text failed, expected String, but encountered Number"},
      {as(parsePermissions), R"({"configured":true,"locked":false,)" + rest + "}",
       "Error in $.locked: parsing Text failed, expected String, but encountered Boolean"},
      {as(parsePermissions), R"({"configured":true,"unsaved":false,"sites":{}})",
       "Error in $.sites: parsing [] failed, expected Array, but encountered Object"},
      {as(parsePermissions),
       R"({"configured":true,"unsaved":false,"sites":[)" + site + "," +
           R"({"origin":"http://a/path"},)" + site + R"(],"pending":[],"asking":[]})",
       "Error in $.sites[1].origin: Not an origin: \"http://a/path\"; it has no path."},
      {as(parsePermissions),
       R"({"configured":true,"unsaved":false,"sites":[],"pending":[)" + pending +
           R"(,7],"asking":[]})",
       "Error in $.pending[1]: parsing pending failed, expected Object, but encountered Number"},
      {as(parsePermissions), R"({"configured":true,"unsaved":false,"sites":[],"pending":[]})",
       "Error in $: key \"asking\" not found"},
      {as(parseSiteView), R"({"origin":1})",
       "Error in $.origin: parsing origin failed, expected String, but encountered Number"},
      {as(parseSiteView), R"({"origin":"http://a","grants":[],"blocked":"false"})",
       "Error in $.blocked: expected Bool, but encountered String"},
      {as(parseSiteView), R"({"origin":"http://a","grants":[],"blocked":true,"requests":2.5})",
       "Error in $.requests: parsing Int failed, value is either floating or will cause over or "
       "underflow 2.5"},
      {as(parseSiteView),
       R"({"origin":"http://a","grants":[],"blocked":true,"requests":9223372036854775808})",
       "Error in $.requests: parsing Int failed, value is either floating or will cause over or "
       "underflow 9.223372036854775808e18"},
      {as(parseSiteView), R"({"origin":"http://a","grants":[],"blocked":true,"requests":"1"})",
       "Error in $.requests: parsing Int failed, expected Number, but encountered String"},
      {as(parseSiteView),
       R"({"origin":"http://a","grants":[],"blocked":true,"lastUsed":5,"requests":1})",
       "Error in $.lastUsed: parsing UTCTime failed, expected String, but encountered Number"},
      {as(parseSiteView),
       R"({"origin":"http://a","grants":[],"blocked":true,"lastUsed":"2024-05-01","requests":1})",
       "Error in $.lastUsed: could not parse date: the date is not followed by T or a blank"},
      // The first failing field in field order, not in the document's order.
      {as(parseSiteView), R"({"requests":1.5,"blocked":1,"origin":"http://a","grants":[]})",
       "Error in $.blocked: expected Bool, but encountered Number"},
      {as(parseSiteView), R"({"origin":"http://a","grants":[{"backend":"b"}]})",
       "Error in $.grants[0]: key \"scope\" not found"},
      {as(parseGrantView), R"({"Backend":"b","scope":"s","lasting":"this-run"})",
       "Error in $: key \"backend\" not found"},
      {as(parseGrantView), R"({"backend":"b","scope":"s","lasting":"This-run"})",
       "Error in $.lasting: a lasting is this-run or persisted, not \"This-run\""},
      {as(parseGrantView), R"({"backend":"b","scope":"s","lasting":true})",
       "Error in $.lasting: parsing a lasting failed, expected String, but encountered Boolean"},
      {as(parseGrantView), R"({"backend":"b","scope":"s","lasting":"persisted","acceptance":1})",
       "Error in $.acceptance: parsing Text failed, expected String, but encountered Number"},
      {as(parseGrantView), R"({"backend":"b","scope":null,"lasting":"persisted"})",
       "Error in $.scope: parsing Text failed, expected String, but encountered Null"},
      {as(parsePendingView), R"({"origin":"http://a","backends":["a",7],"since":"x"})",
       "Error in $.backends[1]: parsing Text failed, expected String, but encountered Number"},
      {as(parsePendingView), R"({"origin":"http://a","backends":"a"})",
       "Error in $.backends: parsing [] failed, expected Array, but encountered String"},
      {as(parsePendingView), R"({"origin":"http://a","backends":[],"since":null})",
       "Error in $.since: parsing UTCTime failed, expected String, but encountered Null"},
      {as(parseAskingView), R"({"ref":1})",
       "Error in $.ref: parsing Text failed, expected String, but encountered Number"},
      {as(parseAskingView), R"({"ref":"r","origin":"http://a","backend":"b"})",
       "Error in $: key \"since\" not found"},
      {as(parseAskingView), "null",
       "Error in $: parsing asking failed, expected Object, but encountered Null"},
      {as(parseGrantViewList), "{}",
       "Error in $: parsing [] failed, expected Array, but encountered Object"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(failure(c.read(c.text)), c.message) << c.text;
}

// The parser takes more spellings than the writer produces, and the two tables mark the border
// between them.
TEST(DateTime, TextsAcceptedAndRefused) {
  // An offset is subtracted to reach UTC: 10:00 at -0130 becomes 11:30, and 00:30 at +01:00 falls
  // on the day before. A 60th second stays on its day at the end of a UTC day, stored as a full
  // day of picoseconds or more; elsewhere it rolls over, so 10:00:60 is 10:01:00. In the second
  // leap case 00:59:60.25 less one hour is 23:59:60.25 of the previous day, so the offset has to
  // be applied before that choice is made.
  const std::pair<std::string_view, UtcTime> accepted[] = {
      {"2024-05-01T10:00:00Z", at(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01 10:00:00Z", at(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T10:00Z", at(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T10:00:00.5+02:00", at(2024, 5, 1, 8, 0, 0, 500'000'000'000)},
      {"2024-05-01T10:00:00-0130", at(2024, 5, 1, 11, 30, 0)},
      {"2024-05-01T10:00:00+02", at(2024, 5, 1, 8, 0, 0)},
      {"+2024-05-01T10:00:00Z", at(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T00:30:00+01:00", at(2024, 4, 30, 23, 30, 0)},
      {"2024-12-31T23:30:00-01:00", at(2025, 1, 1, 0, 30, 0)},
      {"2024-05-01T10:00:00.000000000001Z", at(2024, 5, 1, 10, 0, 0, 1)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2000-02-29T00:00:00Z", at(2000, 2, 29, 0, 0, 0)},
      // A leap second stays on its day, also when an offset moves it there.
      {"2016-12-31T23:59:60Z", UtcTime{at(2016, 12, 31, 0, 0, 0).day, picosecondsPerDay}},
      {"2017-01-01T00:59:60.25+01:00",
       UtcTime{at(2016, 12, 31, 0, 0, 0).day, picosecondsPerDay + 250'000'000'000}},
      {"2024-05-01T10:00:60Z", at(2024, 5, 1, 10, 1, 0)},
      {"12345-06-07T08:09:10Z", at(12345, 6, 7, 8, 9, 10)},
      {"0000-01-01T00:00:00Z", UtcTime{-719528, 0}},
      {"-0001-01-01T00:00:00Z", UtcTime{-719528 - 365, 0}},
  };
  for (const auto &[text, time] : accepted) {
    auto read = parseDateTime(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, time) << text;
  }
  // The largest years read and write back to the same text.
  for (std::string_view text :
       {"999999999999999-12-31T23:59:59.999999999999Z", "-999999999999999-01-01T00:00:00Z"}) {
    auto read = parseDateTime(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    // Fifteen digits is the longest year; the table below refuses one of sixteen.
    EXPECT_EQ(utcTimeText(*read), text);
  }
  // Many entries sit one step outside an accepted form: 13 fraction digits against 12, second 61
  // against 60, a one-digit offset hour against two. 1900 is no leap year, since a century must
  // divide by 400, as 2000 does. Near the end, one text starts with a full-width digit two and
  // another has a no-break space between date and time; both look right but are not the ASCII
  // characters required. That last literal is split because the digits 10 would otherwise be taken
  // into the hex escape before them.
  const std::string_view refused[] = {
      "2024-05-01",
      "2024-05-01T10:00:00",
      "2024-05-01t10:00:00Z",
      "2024-05-01T10:00:00z",
      "2024-05-01T10:00:00 Z",
      "2024-05-01T10:00:00Z ",
      " 2024-05-01T10:00:00Z",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-05-00T00:00:00Z",
      "202-05-01T10:00:00Z",
      "1234567890123456-05-01T10:00:00Z",
      "2024-05-01T10:00:00.1234567890123Z",
      "2024-05-01T10:00:00.Z",
      "2024-05-01T10:00:61Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00+02:60",
      "2024-05-01T10:00:00+2",
      "2024-05-01T10:00:00+02:0",
      "2024-05-01T10:00:00+020",
      "2024-05-01T10:00:00+02:00:00",
      "2024-5-01T10:00:00Z",
      "2024-05-01T10:0:00Z",
      "2024-05-01T10:00:0Z",
      "\xef\xbc\x92\x30\x32\x34-05-01T10:00:00Z",
      "2024-05-01\xc2\xa0"
      "10:00:00Z",
      "--2024-05-01T10:00:00Z",
      "",
  };
  for (std::string_view text : refused)
    EXPECT_FALSE(parseDateTime(text).has_value()) << text;
}

// The whole body must be one view, with nothing but white space around it.
TEST(PermissionsAnswer, OnlyOneReadableViewIsRead) {
  const std::string body = llm::writeJson(permissionsToJson(fullView()));
  EXPECT_EQ(readPermissionsAnswer(body), fullView());
  EXPECT_EQ(readPermissionsAnswer(" \r\n\t" + body + "\n "), fullView());
  // Whatever goes wrong, broken JSON, a wrong shape or text left over after a complete view, the
  // answer is the same sentence without a path, unlike the messages of the single readers.
  for (const std::string &bad : {std::string("{}"), body + " {}", body + "x", std::string(""),
                                 std::string("not json"), std::string("[]")})
    EXPECT_EQ(failure(readPermissionsAnswer(bad)),
              "The gateway's answer is not one this program reads.")
        << bad;
}

TEST(PermissionsEquality, FieldByField) {
  const GrantView g{BackendLabel{"claude"}, ScopeName{"s"}, Lasting::ThisRun, std::nullopt};
  GrantView emptyAcceptance = g;
  // Present but empty is not equal to absent.
  emptyAcceptance.gvAcceptance = "";
  GrantView persisted = g;
  persisted.gvLasting = Lasting::Persisted;
  GrantView upper = g;
  // Labels compare by exact case.
  upper.gvBackend.text = "Claude";
  for (const GrantView &other : {emptyAcceptance, persisted, upper}) {
    EXPECT_FALSE(equalGrantView(g, other));
    EXPECT_TRUE(g != other);
  }
  EXPECT_TRUE(equalGrantView(g, g));

  // The last use is a leap second: its day with a full day of picoseconds. Midnight of the next
  // day is the same point if both are added up on one scale, so equality must compare the day and
  // the picoseconds separately, or nextDay would count as equal.
  const SiteView site{origin("http://a"), {g, persisted}, false, at(2016, 12, 31, 23, 59, 60), 1};
  SiteView swapped = site;
  // The order of grants matters, even when the same ones are present.
  std::swap(swapped.svGrants[0], swapped.svGrants[1]);
  SiteView nextDay = site;
  nextDay.svLastUsed = at(2017, 1, 1, 0, 0, 0);
  SiteView apicoLater = site;
  apicoLater.svLastUsed->picoseconds += 1;
  for (const SiteView &other : {swapped, nextDay, apicoLater})
    EXPECT_FALSE(equalSiteView(site, other));

  const PendingView p{
      origin("http://a"), {BackendLabel{"a"}, BackendLabel{"b"}}, at(2024, 1, 1, 0, 0, 0)};
  PendingView reordered = p;
  // Backends are compared as a sequence and not as a set.
  std::swap(reordered.pvBackends[0], reordered.pvBackends[1]);
  EXPECT_FALSE(equalPendingView(p, reordered));

  Permissions view = fullView();
  Permissions sitesSwapped = view;
  std::swap(sitesSwapped.pSites[0], sitesSwapped.pSites[1]);
  EXPECT_FALSE(equalPermissions(view, sitesSwapped));
  // The second view is built anew, so equality rests on contents and not on identity.
  EXPECT_TRUE(equalPermissions(view, fullView()));
  EXPECT_FALSE(equalAskingView(
      view.pAsking[0], AskingView{Ref{"r"}, origin("http://a"), BackendLabel{"b"}, UtcTime{}}));
}

// The notation is that of Haskell's derived Show, with Just, Nothing, True and False, and the
// texts must match it to the last blank.
TEST(PermissionsShow, RecordNotation) {
  // The label holds é (code 233) followed by the digit 1. The shown text needs \& between them,
  // since \2331 would read as another number. In the scope, \& keeps the control character SO
  // apart from the H, because \SOH names a different one. The C++ literal is split for a similar
  // reason: the 1 would join the hex escape.
  const GrantView g{BackendLabel{"a\"b\\c\xc3\xa9"
                                 "1'"},
                    ScopeName{"\x0eH\x7f\x1b"}, Lasting::ThisRun, std::nullopt};
  EXPECT_EQ(llm::show(g),
            R"(GrantView {gvBackend = "a\"b\\c\233\&1'", gvScope = "\SO\&H\DEL\ESC", )"
            R"(gvLasting = ThisRun, gvAcceptance = Nothing})");
  const SiteView used{origin("http://a"),
                      {g, GrantView{BackendLabel{"b"}, ScopeName{"s"}, Lasting::Persisted, ""}},
                      true,
                      at(2025, 3, 1, 9, 15, 2, 500'000'000'000),
                      -3};
  // Fields are separated by a comma and a blank, list elements by a comma alone. A negative count
  // gets no parentheses inside a record, and the fraction of a second loses its trailing zeros.
  EXPECT_EQ(llm::show(used),
            R"(SiteView {svOrigin = Origin "http://a", svGrants = [GrantView {gvBackend = )"
            R"("a\"b\\c\233\&1'", gvScope = "\SO\&H\DEL\ESC", gvLasting = ThisRun, )"
            R"(gvAcceptance = Nothing},GrantView {gvBackend = "b", gvScope = "s", gvLasting = )"
            R"(Persisted, gvAcceptance = Just ""}], svBlocked = True, svLastUsed = Just )"
            R"(2025-03-01 09:15:02.5 UTC, svRequests = -3})");

  const PendingView p{origin("http://a"), {}, at(999, 1, 2, 3, 4, 5)};
  // showArg puts the record in parentheses, as needed when it is an argument to something else.
  EXPECT_EQ(llm::showArg(p),
            R"((PendingView {pvOrigin = Origin "http://a", pvBackends = [], pvSince = )"
            R"(0999-01-02 03:04:05 UTC}))");
  std::string at10;
  // showsPrec adds its text to the string it is given. At precedence 10 no parentheses are due
  // yet, so the text starts with the P of the record's name.
  llm::showsPrec(at10, 10, p);
  EXPECT_EQ(at10.front(), 'P');

  const Permissions view{
      false,
      "the built-in default",
      std::nullopt,
      false,
      {},
      {p},
      {AskingView{Ref{"r1"}, origin("http://a"), BackendLabel{"b"}, at(2025, 3, 1, 9, 15, 2)}}};
  EXPECT_EQ(
      llm::showArg(view),
      R"((Permissions {pConfigured = False, pSource = Just "the built-in default", )"
      R"(pLocked = Nothing, pUnsaved = False, pSites = [], pPending = [PendingView )"
      R"({pvOrigin = Origin "http://a", pvBackends = [], pvSince = 0999-01-02 03:04:05 UTC}], )"
      R"(pAsking = [AskingView {avRef = Ref "r1", avOrigin = Origin "http://a", avBackend )"
      R"(= "b", avSince = 2025-03-01 09:15:02 UTC}]}))");
}

} // namespace
} // namespace gateway
