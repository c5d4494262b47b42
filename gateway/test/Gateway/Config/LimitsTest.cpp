/*
 * Pins down how the gateway's limits are built, clamped, merged, checked and carried to and from
 * JSON. A PartialLimits may leave fields unset, while a Limits has a value for each;
 * effectiveLimits joins the two and pulls the result into range, whereas checkLimits only reports
 * a value that is out of range. Reading JSON does neither, so odd values survive parsing and are
 * dealt with later. The JSON tests pass text through readAsMember to a parser and compare either
 * the value or the full error sentence, path included. The tests share constants and helpers but
 * no mutable state, so they can run in any order.
 */
#include "Gateway/Config/Limits.hpp"

#include <gtest/gtest.h>

#include "Json.hpp"

#include <functional>
#include <vector>

namespace gateway {
namespace {

// Durations are given as whole picoseconds so that fractions stay exact: 1.5 s is
// 1'500'000'000'000 and one millisecond is 1'000'000'000. A floating-point literal could not
// express the one-picosecond differences tested below.
Duration ps(std::int64_t n) { return Duration::fromPicoseconds(n); }
Duration seconds(std::int64_t n) { return Duration::fromSeconds(n); }

// Multiplying two durations gives a duration in seconds again, so 60 s times 60 s must be 3600 s.
// A scaling mistake in times would show here as a wrong constant, because the expected values are
// built from plain seconds.
TEST(LimitsTest, ConstantsAreTheExactProducts) {
  Duration minute = seconds(60);
  Duration hour = minute.times(seconds(60));
  EXPECT_EQ(maximumLimits.askTtl, hour);
  EXPECT_EQ(oneDay, hour.times(seconds(24)));
  EXPECT_EQ(maximumLimits.pendingTtl, oneDay);
  EXPECT_EQ(fiveMinutes, minute.times(seconds(5)));
  EXPECT_EQ(maximumLimits.screenTimeout, fiveMinutes);
  EXPECT_EQ(defaultLimits.askTtl, minute.times(seconds(2)));
  EXPECT_EQ(defaultLimits.pendingTtl, minute.times(seconds(15)));
  EXPECT_EQ(oneMillisecond, Duration::fromFraction(1, 1000));
}

// The value comes from the configured field if it is set, otherwise from the base, and is then
// forced between the bounds. The lower bound of a duration is one millisecond, not zero, so 0 s
// and -30 s both end up there, and so does 999'900'000 ps, which is 100'000 ps short of it.
TEST(LimitsTest, EffectiveLimitsTakeTheConfiguredValueClampedIntoRange) {
  EXPECT_EQ(effectiveLimits(defaultLimits, emptyPartialLimits), defaultLimits);

  struct Case {
    const char *name;
    PartialLimits configured;
    // Looks at the one limit that the case configures. That the other limits stay as they were is
    // left to the whole-struct comparison after the loop.
    std::function<bool(const Limits &)> holds;
  } cases[] = {
      {"ask 0 s", PartialLimits{.setAsk = seconds(0)},
       [](auto &l) { return l.askTtl == oneMillisecond; }},
      {"ask -30 s", PartialLimits{.setAsk = seconds(-30)},
       [](auto &l) { return l.askTtl == oneMillisecond; }},
      {"ask 0.0009999 s", PartialLimits{.setAsk = ps(999'900'000)},
       [](auto &l) { return l.askTtl == oneMillisecond; }},
      {"ask at the lower bound", PartialLimits{.setAsk = oneMillisecond},
       [](auto &l) { return l.askTtl == oneMillisecond; }},
      {"ask 3600 s", PartialLimits{.setAsk = seconds(3600)},
       [](auto &l) { return l.askTtl == seconds(3600); }},
      {"ask one picosecond over", PartialLimits{.setAsk = seconds(3600) + ps(1)},
       [](auto &l) { return l.askTtl == seconds(3600); }},
      {"ask 7200 s", PartialLimits{.setAsk = seconds(7200)},
       [](auto &l) { return l.askTtl == seconds(3600); }},
      {"waiting 0", PartialLimits{.setWaiting = 0}, [](auto &l) { return l.maxPending == 1; }},
      {"waiting 100", PartialLimits{.setWaiting = 100},
       [](auto &l) { return l.maxPending == 100; }},
      {"waiting 101", PartialLimits{.setWaiting = 101},
       [](auto &l) { return l.maxPending == 100; }},
      {"discovery 10^9 s", PartialLimits{.setDiscovery = seconds(1'000'000'000)},
       [](auto &l) { return l.discoveryTimeout == seconds(60); }},
      {"body 1", PartialLimits{.setBody = 1}, [](auto &l) { return l.maxBody == 1; }},
  };
  for (const auto &c : cases)
    EXPECT_TRUE(c.holds(effectiveLimits(defaultLimits, c.configured))) << c.name;

  // The 600 s asked for is cut to the maximum of 300 s, and comparing complete Limits shows that
  // no other field moved.
  Limits screen = defaultLimits;
  screen.screenTimeout = seconds(300);
  EXPECT_EQ(effectiveLimits(defaultLimits, {.setScreenSeconds = seconds(600)}), screen);
}

// With nothing configured the base values are what gets clamped, so a base that is itself out of
// range cannot leak through: 0 becomes 1, a million log lines become 100'000, and a hugely
// negative duration becomes one millisecond.
TEST(LimitsTest, EffectiveLimitsClampTheBaseToo) {
  Limits base = defaultLimits;
  base.maxBody = 0;
  base.logLines = 1'000'000;
  base.pendingTtl = -seconds(1'000'000'000);
  Limits expected = defaultLimits;
  expected.maxBody = 1;
  expected.logLines = 100'000;
  expected.pendingTtl = oneMillisecond;
  EXPECT_EQ(effectiveLimits(base, emptyPartialLimits), expected);
  // The maximum is inclusive: clamping the maximum limits gives them back unchanged.
  EXPECT_EQ(effectiveLimits(maximumLimits, emptyPartialLimits), maximumLimits);
}

TEST(LimitsTest, ASetFieldNeverEqualsAnUnsetOne) {
  EXPECT_NE(PartialLimits{.setWaiting = 5}, emptyPartialLimits);
  // Equality goes by value, not by how the duration was made: 1500 with an exponent of -3 and
  // 1'500'000'000'000 ps are both 1.5 s.
  EXPECT_EQ(PartialLimits{.setAsk = ps(1'500'000'000'000)},
            PartialLimits{.setAsk = *Duration::fromDecimal(false, "1500", -3)});
  // Comparison is exact down to a single picosecond, for partial and complete limits alike. The
  // clamping and round-trip tests lean on this, since a tolerant comparison would hide their
  // smallest differences.
  EXPECT_NE(PartialLimits{.setAsk = seconds(1)}, PartialLimits{.setAsk = seconds(1) + ps(1)});
  Limits other = defaultLimits;
  other.discoveryTimeout = other.discoveryTimeout + ps(1);
  EXPECT_NE(other, defaultLimits);
}

// The merge is made field by field, with the left side winning. Here askSeconds is set on both
// sides and stays 1 s, the pending time comes from the right, and the body limit of 7 from the
// left.
TEST(LimitsTest, CombiningTakesTheFirstSetValue) {
  PartialLimits left{.setAsk = seconds(1), .setBody = 7};
  PartialLimits right{.setAsk = seconds(2), .setPending = seconds(3)};
  EXPECT_EQ(combinePartialLimits(left, right),
            (PartialLimits{.setAsk = seconds(1), .setPending = seconds(3), .setBody = 7}));
  // Empty partial limits change nothing on either side, which is what lets them stand for "nothing
  // configured".
  EXPECT_EQ(combinePartialLimits(PartialLimits{}, right), right);
  EXPECT_EQ(combinePartialLimits(left, emptyPartialLimits), left);

  // The list form keeps the same priority, earliest first, so 1 wins over 2 and 3. An empty list
  // gives the empty partial limits.
  std::vector<PartialLimits> list{PartialLimits{.setBody = 1}, {.setBody = 2}, {.setBody = 3}};
  EXPECT_EQ(combinePartialLimits(list), PartialLimits{.setBody = 1});
  EXPECT_EQ(combinePartialLimits(std::span<const PartialLimits>{}), emptyPartialLimits);
}

// One microsecond is 1'000'000 ps. Only an exact half goes to the even neighbour: 2.5 becomes 2
// and 3.5 becomes 4, with the same pattern below zero. One picosecond beyond the half, as in
// -2'500'001 ps, rounds to the nearer value, -3.
TEST(LimitsTest, MicrosecondsRoundHalfToEven) {
  struct Case {
    Duration duration;
    std::int64_t microseconds;
  } cases[] = {
      {ps(1'500'000'000'000), 1'500'000},
      {ps(2'500'000), 2},
      {ps(3'500'000), 4},
      {ps(-2'500'000), -2},
      {ps(-3'500'000), -4},
      {ps(-2'500'001), -3},
      {ps(1'499'999), 1},
      {seconds(330), 330'000'000},
      // Past 64 bits of picoseconds the exact route gives the same rounding.
      {seconds(100'000'000) + ps(2'500'000), 100'000'000'000'002},
      {seconds(100'000'000) + ps(3'500'000), 100'000'000'000'004},
  };
  for (const auto &c : cases)
    EXPECT_EQ(microsecondsOf(c.duration), c.microseconds) << durationText(c.duration);
  // A count of microseconds too large for 64 bits sticks at the end of the range instead of
  // wrapping. The negative side ends at the minimum, which is one further from zero than the
  // negated maximum.
  EXPECT_EQ(microsecondsOf(seconds(std::numeric_limits<std::int64_t>::max())),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(microsecondsOf(-seconds(std::numeric_limits<std::int64_t>::max())),
            std::numeric_limits<std::int64_t>::min());
}

// The allowance is the larger of the screen and discovery timeouts plus 30 s. The defaults are 15
// s and 5 s, giving 45 s; the maxima are 300 s and 60 s, giving 330 s.
TEST(LimitsTest, WaitAllowanceAddsThirtySecondsToTheLongerWait) {
  EXPECT_EQ(waitAllowance(defaultLimits), seconds(45));
  EXPECT_EQ(waitAllowance(maximumLimits), seconds(330));
  // The screen timeout is the larger one in both cases above, so discovery is raised to 20 s here
  // to make the other side decide: 20 + 30 = 50 s.
  Limits discoveryLonger = defaultLimits;
  discoveryLonger.discoveryTimeout = seconds(20);
  EXPECT_EQ(waitAllowance(discoveryLonger), seconds(50));
}

// Sentences use the JSON key, not the field name, so setBody is reported as maxBodyBytes.
// Durations are printed exactly, without rounding: one picosecond under a millisecond reads
// 0.000999999999s. Otherwise a value just outside a bound could be shown as the bound itself.
TEST(LimitsTest, CheckNamesTheFirstLimitOutOfRange) {
  struct Case {
    PartialLimits limits;
    std::string_view sentence;
  } cases[] = {
      {PartialLimits{.setWaiting = 0}, "limits: maxPending is 0, and may be from 1 to 100"},
      {PartialLimits{.setWaiting = 101}, "limits: maxPending is 101, and may be from 1 to 100"},
      {PartialLimits{.setBody = 67108865},
       "limits: maxBodyBytes is 67108865, and may be from 1 to 67108864"},
      {PartialLimits{.setScreenCharacters = 1000001},
       "limits: screenCharacters is 1000001, and may be from 1 to 1000000"},
      {PartialLimits{.setAsk = seconds(7200)},
       "limits: askSeconds is 7200s, and may be from 0.001s to 3600s"},
      {PartialLimits{.setAsk = ps(500'000'000)},
       "limits: askSeconds is 0.0005s, and may be from 0.001s to 3600s"},
      {PartialLimits{.setAsk = oneMillisecond - ps(1)},
       "limits: askSeconds is 0.000999999999s, and may be from 0.001s to 3600s"},
      {PartialLimits{.setScreenSeconds = seconds(0)},
       "limits: screenSeconds is 0s, and may be from 0.001s to 300s"},
      {PartialLimits{.setDiscovery = ps(60'500'000'000'000)},
       "limits: discoverySeconds is 60.5s, and may be from 0.001s to 60s"},
      {PartialLimits{.setAsk = seconds(3600) + ps(1)},
       "limits: askSeconds is 3600.000000000001s, and may be from 0.001s to 3600s"},
      {PartialLimits{.setLogLines = -5}, "limits: logLines is -5, and may be from 1 to 100000"},
      {PartialLimits{.setLogLines = std::numeric_limits<std::int64_t>::min()},
       "limits: logLines is -9223372036854775808, and may be from 1 to 100000"},
      {PartialLimits{.setPending = -ps(1'500'000'000'000)},
       "limits: pendingSeconds is -1.5s, and may be from 0.001s to 86400s"},
      {PartialLimits{.setPending = seconds(86401)},
       "limits: pendingSeconds is 86401s, and may be from 0.001s to 86400s"},
      // Only the earliest in field order, however many there are.
      {PartialLimits{.setWaiting = 0, .setLogLines = 0},
       "limits: maxPending is 0, and may be from 1 to 100"},
      {PartialLimits{.setAsk = seconds(0), .setWaiting = 0},
       "limits: askSeconds is 0s, and may be from 0.001s to 3600s"},
      {PartialLimits{.setScreenSeconds = seconds(10), .setLogLines = 0},
       "limits: logLines is 0, and may be from 1 to 100000"},
  };
  // An empty result differs from every sentence, so a bad value that slips through the check fails
  // here without a separate test for presence.
  for (const auto &c : cases)
    EXPECT_EQ(checkLimits(c.limits), c.sentence);
}

TEST(LimitsTest, CheckPassesEveryValueWithinItsBounds) {
  // Initialised by position, so the values must follow the declared field order: ask, pending,
  // waiting, body, screen characters, screen seconds, discovery, log lines. Both ends of each
  // range must pass.
  PartialLimits lowest{oneMillisecond, oneMillisecond, 1, 1, 1, oneMillisecond, oneMillisecond, 1};
  const Limits &m = maximumLimits;
  // Taking the upper ends from maximumLimits ties the check to the clamp: a value that
  // effectiveLimits leaves at its maximum must also be accepted by checkLimits.
  PartialLimits highest{m.askTtl,      m.pendingTtl,    m.maxPending,       m.maxBody,
                        m.screenLimit, m.screenTimeout, m.discoveryTimeout, m.logLines};
  // Unset fields are skipped, so empty partial limits have nothing to report.
  EXPECT_EQ(checkLimits(emptyPartialLimits), std::nullopt);
  EXPECT_EQ(checkLimits(lowest), std::nullopt);
  EXPECT_EQ(checkLimits(highest), std::nullopt);
  EXPECT_EQ(checkLimits({.setWaiting = 5}), std::nullopt);
}

} // namespace
} // namespace gateway

namespace gateway {
namespace {

// Reads `text` as the member `key` of a document, so that failures show their paths.
template <class F> auto readAsMember(std::string_view key, std::string_view text, F reader) {
  llm::Json document = llm::JsonObject{};
  auto value = llm::parseJson(text);
  // This expectation does not stop the function when the text fails to parse, so the next line
  // must not dereference a missing value. It stores a default Json instead and the test is already
  // marked as failed.
  EXPECT_TRUE(value) << text;
  document.asObject()->emplace(std::string(key), value ? *value : llm::Json());
  // Stepping from the root through `key` is what puts the member name into the path, giving
  // messages that begin with $.limits or $.defaults. The lookup can be dereferenced because the
  // member was inserted just above.
  llm::JsonCursor root(document);
  auto result = reader(root.at(key, *document.find(key)));
  // The document dies here: give back plain values.
  using T = typename decltype(result)::value_type;
  // The value is copied and the error turned into its text while the document is still alive. T is
  // taken from the reader's own result, so one helper serves both PartialLimits and Limits.
  return std::expected<T, std::string>(
      result ? std::expected<T, std::string>(*result)
             : std::expected<T, std::string>(std::unexpect, result.error().text()));
}

auto readLimitsObject(std::string_view text) {
  return readAsMember("limits", text, parsePartialLimits);
}

auto readDefaultsObject(std::string_view text) {
  return readAsMember("defaults", text, parseLimits);
}

// On failure the error text is reported and a default value returned, so the caller's comparison
// can still run. The message is evaluated only when the expectation fails, which matters because
// error() may not be called on a result that holds a value.
template <class T> T valueOf(const std::expected<T, std::string> &result) {
  EXPECT_TRUE(result) << result.error();
  return result.value_or(T{});
}

// Success gives an empty string, which matches none of the expected sentences, so a reader that
// accepts bad input fails the comparison.
template <class T> std::string failureOf(const std::expected<T, std::string> &result) {
  return result ? std::string() : result.error();
}

std::string compact(const llm::Json &json) { return llm::writeJson(json); }

// The ending shared by the unknown-key messages of both readers. The keys stand in table order,
// the order in which bad values are looked for, and not in the alphabetical order used when
// writing.
const std::string allowedKeys = "; it has askSeconds pendingSeconds maxPending maxBodyBytes "
                                "screenCharacters screenSeconds discoverySeconds logLines";

// A null member counts as unset, and counts may be written in any form that comes out whole, such
// as 50e-1 for 5. Values outside the ranges are kept as read. Digits finer than a picosecond are
// rounded down, not towards zero: 1.5 ps becomes 1 ps, but -1.5 ps becomes -2 ps.
TEST(LimitsJsonTest, LimitsObjectReadsEachFormOfAValue) {
  struct Case {
    std::string_view text;
    PartialLimits read;
  } cases[] = {
      {R"({})", {}},
      {R"({"maxPending": null})", {}},
      {R"({"askSeconds": 0, "maxPending": -3})", {.setAsk = seconds(0), .setWaiting = -3}},
      {R"({"maxPending": 5.0})", {.setWaiting = 5}},
      {R"({"maxPending": 5e0})", {.setWaiting = 5}},
      {R"({"maxPending": 50e-1})", {.setWaiting = 5}},
      {R"({"maxBodyBytes": 9223372036854775807})",
       {.setBody = std::numeric_limits<std::int64_t>::max()}},
      {R"({"askSeconds": 1.5})", {.setAsk = ps(1'500'000'000'000)}},
      {R"({"askSeconds": 0.1})", {.setAsk = ps(100'000'000'000)}},
      {R"({"askSeconds": 0.0000000000015})", {.setAsk = ps(1)}},
      {R"({"askSeconds": -0.0000000000015})", {.setAsk = ps(-2)}},
      {R"({"askSeconds": 1e-1024})", {.setAsk = ps(0)}},
      {R"({"screenSeconds": 15, "discoverySeconds": 2.5e0, "logLines": 7, "pendingSeconds": 1})",
       {.setPending = seconds(1),
        .setScreenSeconds = seconds(15),
        .setDiscovery = ps(2'500'000'000'000),
        .setLogLines = 7}},
      // The exponent bound goes by the written exponent, not the size of the value.
      {R"({"askSeconds": 1.5e1025})", {.setAsk = Duration::fromDecimal(false, "15", 1024)}},
      {R"({"askSeconds": 100e1023})", {.setAsk = Duration::fromDecimal(false, "100", 1023)}},
      {R"({"askSeconds": 1.0e1025})", {.setAsk = Duration::fromDecimal(false, "10", 1024)}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(valueOf(readLimitsObject(c.text)), c.read) << c.text;
}

// The exponent that is checked has the fraction digits taken off: 0.01e-1023 is 1 with exponent
// -1025 and fails, while 1.0e1025 in the test above is 10 with exponent 1024 and passes. Unknown
// keys are case-sensitive and listed in sorted order, so AskSeconds comes before zeta although the
// document has them the other way round.
TEST(LimitsJsonTest, LimitsObjectFailures) {
  struct Case {
    std::string_view text;
    std::string failure;
  } cases[] = {
      {"[]", "Error in $.limits: parsing limits failed, expected Object, but encountered Array"},
      {"5", "Error in $.limits: parsing limits failed, expected Object, but encountered Number"},
      {R"({"maxPending": 5.5})",
       "Error in $.limits.maxPending: parsing Int failed, value is either floating or will cause "
       "over or underflow 5.5"},
      {R"({"maxBodyBytes": 9223372036854775808})",
       "Error in $.limits.maxBodyBytes: parsing Int failed, value is either floating or will "
       "cause over or underflow 9.223372036854775808e18"},
      {R"({"logLines": "50"})",
       "Error in $.limits.logLines: parsing Int failed, expected Number, but encountered String"},
      {R"({"logLines": true})",
       "Error in $.limits.logLines: parsing Int failed, expected Number, but encountered Boolean"},
      {R"({"askSeconds": "120"})", "Error in $.limits.askSeconds: parsing Duration failed, "
                                   "expected Number, but encountered String"},
      {R"({"askSeconds": 1e1025})",
       "Error in $.limits.askSeconds: parsing Duration failed, found a number with exponent "
       "1025, but it must not be greater than 1024"},
      {R"({"pendingSeconds": 0.01e-1023})",
       "Error in $.limits.pendingSeconds: parsing Duration failed, found a number with exponent "
       "-1025, but it must not be less than -1024"},
      // Keys outside the table come before any bad value, all in one sentence.
      {R"({"bogus": 1, "askSeconds": "x"})",
       "Error in $.limits: the limits has no \"bogus\"" + allowedKeys},
      {R"({"zeta": 1, "AskSeconds": 2, "logLines": 1})",
       "Error in $.limits: the limits has no \"AskSeconds\" \"zeta\"" + allowedKeys},
      // Bad values are found in table order, not document order.
      {R"({"logLines": "x", "askSeconds": "y"})", "Error in $.limits.askSeconds: parsing "
                                                  "Duration failed, expected Number, but "
                                                  "encountered String"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(failureOf(readLimitsObject(c.text)), c.failure);
}

// Unset fields are left out, while a set 0 is written. Whole seconds are plain digits up to 10^20
// and take an exponent from 10^21; fractions below 0.1 take one too. 1200 with exponent 1023 is
// written as 120e1024, because the shorter 1.2e1026 would be read as 12 with exponent 1025 and
// refused.
TEST(LimitsJsonTest, LimitsObjectWritesSetFieldsInKeyOrder) {
  struct Case {
    PartialLimits limits;
    std::string_view text;
  } cases[] = {
      {emptyPartialLimits, "{}"},
      {{.setAsk = ps(500'000'000'000)}, R"({"askSeconds":0.5})"},
      {{.setAsk = seconds(120)}, R"({"askSeconds":120})"},
      {{.setAsk = ps(100'000'000'000)}, R"({"askSeconds":0.1})"},
      {{.setAsk = seconds(7200)}, R"({"askSeconds":7200})"},
      {{.setAsk = ps(25'000'000'000)}, R"({"askSeconds":2.5e-2})"},
      {{.setAsk = ps(1)}, R"({"askSeconds":1.0e-12})"},
      {{.setAsk = seconds(3600) + ps(1)}, R"({"askSeconds":3600.000000000001})"},
      {{.setPending = -ps(1'500'000'000'000)}, R"({"pendingSeconds":-1.5})"},
      {{.setDiscovery = oneMillisecond}, R"({"discoverySeconds":1.0e-3})"},
      {{.setScreenSeconds = ps(50'000'000'000)}, R"({"screenSeconds":5.0e-2})"},
      {{.setWaiting = 5}, R"({"maxPending":5})"},
      {{.setWaiting = 0}, R"({"maxPending":0})"},
      {{.setPending = ps(1'500'000'000'000), .setBody = 67108864},
       R"({"maxBodyBytes":67108864,"pendingSeconds":1.5})"},
      {{.setAsk = Duration::fromDecimal(false, "1", 20)},
       R"({"askSeconds":100000000000000000000})"},
      {{.setAsk = Duration::fromDecimal(false, "1", 21)}, R"({"askSeconds":1.0e21})"},
      {{.setAsk = Duration::fromDecimal(false, "1", 1024)}, R"({"askSeconds":1.0e1024})"},
      {{.setAsk = Duration::fromDecimal(true, "15", 1024)}, R"({"askSeconds":-1.5e1025})"},
      // Above 10^1025 s only the digits and an exponent of 1024 read back.
      {{.setAsk = Duration::fromDecimal(false, "1200", 1023)}, R"({"askSeconds":120e1024})"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(compact(partialLimitsToJson(c.limits)), c.text);
}

TEST(LimitsJsonTest, LimitsObjectReadsBackWhatItWrites) {
  // Mixes negative, zero, extreme and very large values on purpose: neither writing nor reading
  // may clamp, or the comparison would fail.
  PartialLimits all{
      .setAsk = -ps(123'456'789'012),
      .setPending = *Duration::fromDecimal(false, "15", 1023),
      .setWaiting = std::numeric_limits<std::int64_t>::min(),
      .setBody = 0,
      .setScreenCharacters = std::numeric_limits<std::int64_t>::max(),
      .setScreenSeconds = seconds(1'000'000'000) + ps(1),
      .setDiscovery = *Duration::fromDecimal(false, "99", 1023), // 9.9e1024 s
      .setLogLines = -1,
  };
  for (const PartialLimits &limits : {all, PartialLimits{.setLogLines = 3}, emptyPartialLimits})
    EXPECT_EQ(valueOf(readLimitsObject(compact(partialLimitsToJson(limits)))), limits);
  // Durations of any size that the reader takes: the written exponent stays within its bound
  // however many zeros the digits end in.
  for (const std::string &seconds :
       {std::string("1200e1023"), std::string("-9.90e1024"), std::string("1e1024"),
        "7" + std::string(2000, '0') + "e1024", "-1" + std::string(40, '0') + ".5e1000"}) {
    // Inside this loop `seconds` is the number's text and hides the helper function of that name.
    // The text is read once to get the duration, then written and read again; the two durations
    // must agree, though the written text may differ from the original.
    const PartialLimits read = valueOf(readLimitsObject(R"({"askSeconds":)" + seconds + "}"));
    EXPECT_EQ(valueOf(readLimitsObject(compact(partialLimitsToJson(read)))), read) << seconds;
  }
}

// Unlike the partial form, this object has every key, in alphabetical order. The literal also
// fixes the defaults themselves, for example 120 s for asking and 4194304 bytes, which is 4 * 1024
// * 1024.
TEST(LimitsJsonTest, DefaultsObjectWritesEveryLimit) {
  EXPECT_EQ(compact(limitsToJson(defaultLimits)),
            R"({"askSeconds":120,"discoverySeconds":5,"logLines":50,"maxBodyBytes":4194304,)"
            R"("maxPending":5,"pendingSeconds":900,"screenCharacters":32000,"screenSeconds":15})");
  Limits fractions = defaultLimits;
  fractions.askTtl = ps(1'500'000'000'000);
  fractions.screenTimeout = oneMillisecond;
  std::string text = compact(limitsToJson(fractions));
  EXPECT_NE(text.find(R"("askSeconds":1.5,)"), std::string::npos) << text;
  // The closing brace belongs to the search text because screenSeconds sorts last among the keys;
  // the comma in the search above marks a member that others follow.
  EXPECT_NE(text.find(R"("screenSeconds":1.0e-3})"), std::string::npos) << text;
  for (const Limits &limits : {defaultLimits, maximumLimits, fractions})
    EXPECT_EQ(valueOf(readDefaultsObject(compact(limitsToJson(limits)))), limits);
}

TEST(LimitsJsonTest, DefaultsObjectReadsValuesAsWritten) {
  // Members in any order, counts in any whole form, values outside the ranges kept.
  auto read = readDefaultsObject(
      R"({"screenSeconds": 15, "maxPending": 50e-1, "askSeconds": -1, "logLines": 5.0e1,)"
      R"( "screenCharacters": 32000, "pendingSeconds": 1.5e-12, "maxBodyBytes": 0,)"
      R"( "discoverySeconds": 5})");
  // Only three fields differ from the defaults. 50e-1 and 5.0e1 are the default counts 5 and 50 in
  // other forms, and 1.5e-12 s is 1.5 ps, rounded down to 1 ps.
  Limits expected = defaultLimits;
  expected.askTtl = seconds(-1);
  expected.pendingTtl = ps(1);
  expected.maxBody = 0;
  EXPECT_EQ(valueOf(read), expected);
}

// The defaults object with one member replaced, or left out when `value` is empty.
std::string defaultsWith(std::string_view key, std::string_view value) {
  // Built as text, not as a Json value, so that `value` can be pasted in unchanged, including
  // forms such as 1e1025 whose exact spelling matters to the reader.
  std::string out = "{";
  for (std::string_view k : limitKeys) {
    std::string member;
    if (k != key) {
      // The temporary object lives until the end of this statement, long enough for compact to
      // turn the found member into a string of its own. Each name in limitKeys must be a key that
      // limitsToJson writes, since the lookup is dereferenced.
      member = compact(*limitsToJson(defaultLimits).find(k));
    } else if (value.empty()) {
      // Skips the comma as well as the member, so leaving out a key does not leave a stray
      // separator.
      continue;
    } else {
      member = value;
    }
    // Anything beyond the opening brace means a member is already there. Going by the length and
    // not by the loop position keeps the text valid when the first key is the one left out.
    if (out.size() > 1)
      out += ',';
    out += '"' + std::string(k) + "\":" + member;
  }
  return out + "}";
}

TEST(LimitsJsonTest, DefaultsObjectFailures) {
  std::string withoutAskAndLogLines = defaultsWith("askSeconds", "");
  // The 14 characters are exactly `,"logLines":50`, comma included. This relies on logLines not
  // being the first member and on its default being 50; another default would need both the text
  // and the count changed.
  withoutAskAndLogLines.erase(withoutAskAndLogLines.find(",\"logLines\":50"), 14);
  std::string extraWithoutAsk = defaultsWith("askSeconds", "");
  // Goes in right after the opening brace with its own trailing comma, which is valid because
  // other members follow.
  extraWithoutAsk.insert(1, R"("extra":1,)");
  // Missing keys are reported one at a time in table order, so askSeconds is named when logLines
  // is missing too. An unknown key is reported ahead of a missing one. Null is an error here,
  // whereas the partial form takes it as unset.
  struct Case {
    std::string text;
    std::string failure;
  } cases[] = {
      {"[]", "Error in $.defaults: parsing limits failed, expected Object, but encountered Array"},
      {"{}", R"(Error in $.defaults: key "askSeconds" not found)"},
      {defaultsWith("logLines", ""), R"(Error in $.defaults: key "logLines" not found)"},
      {withoutAskAndLogLines, R"(Error in $.defaults: key "askSeconds" not found)"},
      {extraWithoutAsk, "Error in $.defaults: the limits has no \"extra\"" + allowedKeys},
      {defaultsWith("maxPending", "null"), "Error in $.defaults.maxPending: parsing Int failed, "
                                           "expected Number, but encountered Null"},
      {defaultsWith("askSeconds", "null"), "Error in $.defaults.askSeconds: parsing Duration "
                                           "failed, expected Number, but encountered Null"},
      {defaultsWith("askSeconds", "1e1025"),
       "Error in $.defaults.askSeconds: parsing Duration failed, found a number with exponent "
       "1025, but it must not be greater than 1024"},
      {defaultsWith("maxBodyBytes", "5.5"),
       "Error in $.defaults.maxBodyBytes: parsing Int failed, value is either floating or will "
       "cause over or underflow 5.5"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(failureOf(readDefaultsObject(c.text)), c.failure);
  // The largest 64-bit count is accepted although it is far above the maximum of 67108864: the
  // reader only needs a whole number that fits.
  EXPECT_TRUE(readDefaultsObject(defaultsWith("maxBodyBytes", "9223372036854775807")));
}

} // namespace
} // namespace gateway
