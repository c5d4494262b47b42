/*
 * Checks the JSON layer: the one form numbers are kept in, the parser and its exact failure
 * sentences, the compact and indented writers, the string checker that works without decoding, and
 * the order of object members. Tables of literals go through parseJson or JsonNumber::fromLiteral
 * and are compared with expected text, and written values are parsed again and must come back
 * equal. The last tests feed whole, mutated, deep and wide inputs to checkAnswer, which accepts a
 * known failure sentence or a value that survives both writers. The random generators have fixed
 * seeds, so each run sees the same inputs.
 */
#include "Json.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

namespace llm {
namespace {

// A literal that is refused is recorded as a failure and replaced by zero, so the checks after it
// still run.
JsonNumber num(std::string_view literal) {
  auto n = JsonNumber::fromLiteral(literal);
  EXPECT_TRUE(n.has_value()) << literal;
  return n.value_or(JsonNumber());
}

// An input that parses gives "(parsed)", which is no failure sentence, so an expected failure that
// did not happen shows up as a plain mismatch.
std::string syntaxError(std::string_view bytes) {
  auto v = parseJson(bytes);
  if (v)
    return "(parsed)";
  return v.error().message;
}

// Objects made on one thread and dropped on another, then made again, keep their members.
TEST(JsonObjects, MembersSurviveNodeReuseAcrossThreads) {
  const auto make = [](int i) {
    return parseJson(R"({"a": 1, "b": [true, {"c": "x"}], "key-)" + std::to_string(i) +
                     R"(": null})")
        .value();
  };
  std::vector<Json> made;
  std::thread maker([&] {
    for (int i = 0; i < 2000; ++i)
      made.push_back(make(i));
  });
  // Joined before the second thread starts, so made is used by one thread at a time and needs no
  // lock.
  maker.join();
  std::thread dropper([&] {
    made.clear(); // the nodes go to this thread's free list
    for (int i = 0; i < 2000; ++i) {
      const Json again = make(i);
      ASSERT_EQ(writeJson(again),
                R"({"a":1,"b":[true,{"c":"x"}],"key-)" + std::to_string(i) + R"(":null})");
    }
  });
  dropper.join();
}

// A number is a sign, digits without trailing zeros and a power of ten, so equal values compare
// equal however they were spelled. Zero has no sign.
TEST(JsonNumber, EqualValuesHaveOneForm) {
  EXPECT_EQ(num("80"), num("80.0"));
  EXPECT_EQ(num("80"), num("8e1"));
  EXPECT_EQ(num("80"), num("800e-1"));
  EXPECT_EQ(num("80"), JsonNumber(80));
  EXPECT_EQ(num("-0.0"), JsonNumber());
  EXPECT_FALSE(num("-0").negative());
  EXPECT_NE(num("80"), num("-80"));
  // 0.00120 is 120 times 10^-5; dropping the last zero gives 12 times 10^-4.
  EXPECT_EQ(num("0.00120").digits(), "12");
  EXPECT_EQ(num("0.00120").exponent(), -4);
  EXPECT_EQ(num("1e400").digits(), "1");
  EXPECT_EQ(num("1e400").exponent(), 400);
}

TEST(JsonNumber, WrittenExponentIsTheLiteralOne) {
  // writtenExponent() is the exponent that goes with the digits as spelled, before zeros are
  // dropped: 100e1023 keeps 1023, while exponent() is 1025 for the single digit 1. Places after
  // the point count against it, so 1.5e1025 is 15 times 10^1024.
  EXPECT_EQ(num("100e1023").writtenExponent(), 1023);
  EXPECT_EQ(num("100e1023").exponent(), 1025);
  EXPECT_EQ(num("1.5e1025").writtenExponent(), 1024);
  EXPECT_EQ(num("1e1025").writtenExponent(), 1025);
  // Zero keeps the exponent it was spelled with, here three places after the point, although its
  // value does not depend on it.
  EXPECT_EQ(num("0.000").writtenExponent(), -3);
  // An exponent too long for 64 bits must stay on its own side of the bounds instead of wrapping
  // round; in the last check exponent() stops at 10^18.
  EXPECT_LT(num("1e-99999999999999999999999").writtenExponent(), -1024);
  EXPECT_GT(num("0e99999999999999999999999").writtenExponent(), 1024);
  EXPECT_EQ(num("1e99999999999999999999999").exponent(), 1'000'000'000'000'000'000);
}

TEST(JsonNumber, Int64Range) {
  EXPECT_EQ(num("9223372036854775807").toInt64(), INT64_MAX);
  // The negative range reaches one further than the positive, so the sign has to be looked at
  // before the digits are refused.
  EXPECT_EQ(num("-9223372036854775808").toInt64(), INT64_MIN);
  EXPECT_EQ(num("9223372036854775808").toInt64(), std::nullopt);
  EXPECT_EQ(num("-9223372036854775809").toInt64(), std::nullopt);
  EXPECT_EQ(num("50e-1").toInt64(), 5);
  EXPECT_EQ(num("5.5").toInt64(), std::nullopt);
  EXPECT_EQ(num("1e19").toInt64(), std::nullopt);
  EXPECT_EQ(num("1e400").toInt64(), std::nullopt);
  EXPECT_EQ(num("0e400").toInt64(), 0);
  EXPECT_EQ(JsonNumber(INT64_MIN).toInt64(), INT64_MIN);
}

TEST(JsonNumber, PrintedAndWrittenForms) {
  struct Case {
    // printed() has a point in each case and turns to an exponent from 10^7 up and, zero apart,
    // below 0.1. written() gives whole numbers as bare digits, up to 21 of them, and otherwise the
    // printed form, except where the text kept its written exponent within 1024 and that form
    // would not.
    std::string_view literal, printed, written;
  } cases[] = {
      {"5.5", "5.5", "5.5"},
      {"0.5", "0.5", "0.5"},
      {"120", "120.0", "120"},
      {"0.001", "1.0e-3", "1.0e-3"},
      {"0.05", "5.0e-2", "5.0e-2"},
      {"1e-12", "1.0e-12", "1.0e-12"},
      {"12345678.5", "1.23456785e7", "1.23456785e7"},
      {"8080.5", "8080.5", "8080.5"},
      {"9223372036854775808", "9.223372036854775808e18", "9223372036854775808"},
      {"1e20", "1.0e20", "100000000000000000000"},
      {"-1.5", "-1.5", "-1.5"},
      {"0", "0.0", "0"},
      {"1234567", "1234567.0", "1234567"},
      {"12345678", "1.2345678e7", "12345678"},
      {"0.1", "0.1", "0.1"},
      {"1e1025", "1.0e1025", "1.0e1025"},
      // Plain digits only up to 21 of them.
      {"123456789012345678901", "1.23456789012345678901e20", "123456789012345678901"},
      {"-1e21", "-1.0e21", "-1.0e21"},
      {"1234567890123456789012", "1.234567890123456789012e21", "1.234567890123456789012e21"},
      {"1e1024", "1.0e1024", "1.0e1024"},
      // Above exponent 1024, but written within it: within it again.
      {"1200e1023", "1.2e1026", "120e1024"},
      {"-1.50e1025", "-1.5e1025", "-1.5e1025"},
      {"3000.0e1023", "3.0e1026", "300e1024"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(num(c.literal).printed(), c.printed) << c.literal;
    // 1200e1023 is 12 times 10^1025. As 1.2e1026 its written exponent would be 1025, so a zero
    // stays among the digits: 120e1024.
    EXPECT_EQ(num(c.literal).written(), c.written) << c.literal;
  }
}

// The written form of a number is never much longer than the text it was read from, and a
// reader that bounds the written exponent at 1024 takes it again when it took the text.
TEST(JsonNumber, WrittenFormStaysNearItsText) {
  // One followed by 900 zeros and e1024 equals 1e1924, but its written exponent is 1024, so the
  // zeros have to stay for the text to be taken again.
  const std::string literals[] = {
      "1e1024",
      "-9e1000",
      "1e21",
      "5e-1024",
      "1.5e1025",
      "100e1023",
      "1" + std::string(900, '0') + "e1024",
      "123456789012345678901234567890",
      "0.000000000000000000001",
      "7e300",
      "0e1024",
  };
  for (const std::string &literal : literals) {
    const JsonNumber n = num(literal);
    const std::string written = n.written();
    // The room of four allows for what the written form adds, as in 1e21 becoming 1.0e21.
    EXPECT_LE(written.size(), literal.size() + 4) << literal << " became " << written;
    const JsonNumber again = num(written);
    EXPECT_EQ(again, n) << written;
    if (n.writtenExponent() <= 1024 && n.writtenExponent() >= -1024) {
      EXPECT_LE(again.writtenExponent(), 1024) << literal << " became " << written;
    }
  }
}

TEST(JsonNumber, NumericOrder) {
  const std::array order = {"-1e400", "-12", "-1.5", "-0.001", "0", "0.001", "1.5", "12", "1e400"};
  // Listed from smallest to largest. Comparing neighbours both ways covers sign, exponent and
  // digits: below zero the larger exponent is the smaller number, so -1e400 comes before -12.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_LT(num(order[i]), num(order[i + 1])) << order[i];
    EXPECT_GT(num(order[i + 1]), num(order[i])) << order[i];
  }
  EXPECT_EQ(num("12") <=> num("1.2e1"), std::strong_ordering::equal);
}

TEST(JsonNumber, Literals) {
  // The whole text must be one JSON number, so a space behind it, a plus sign, a leading zero or a
  // bare point at the end refuse it.
  EXPECT_FALSE(JsonNumber::fromLiteral(""));
  EXPECT_FALSE(JsonNumber::fromLiteral("01"));
  EXPECT_FALSE(JsonNumber::fromLiteral("1 "));
  EXPECT_FALSE(JsonNumber::fromLiteral("+1"));
  EXPECT_FALSE(JsonNumber::fromLiteral("1."));
  EXPECT_FALSE(JsonNumber::fromLiteral("\"1\""));
  EXPECT_EQ(num("-12.5e3"), JsonNumber(-12500));
  // A double is taken by a short decimal form, not by its exact binary value, which for 0.1 has a
  // long tail.
  EXPECT_EQ(JsonNumber::fromDouble(0.1)->printed(), "0.1");
  EXPECT_EQ(JsonNumber::fromDouble(0.75)->printed(), "0.75");
  EXPECT_EQ(JsonNumber::fromDouble(1e300)->printed(), "1.0e300");
  EXPECT_FALSE(JsonNumber::fromDouble(1.0 / 0.0));
  EXPECT_DOUBLE_EQ(num("-12.5e3").toDouble(), -12500.0);
}

TEST(JsonParse, Values) {
  const auto v = parseJson(" {\"a\": [1, 2.5, \"x\", true, false, null], \"b\": {}}\r\n\t");
  ASSERT_TRUE(v) << v.error().message;
  // fromParts takes sign, digits and exponent: 25 times 10^-1 is 2.5.
  const Json expected = jsonObject(
      {{"a", JsonArray{1, JsonNumber::fromParts(false, "25", -1), "x", true, false, nullptr}},
       {"b", JsonObject{}}});
  EXPECT_EQ(*v, expected);
}

TEST(JsonParse, FirstOfDuplicatedMembersWins) {
  // A repeated name is no error. The later member is dropped, in nested objects as at the top.
  const auto v = parseJson(R"({"port": 1, "x": {"a": 1, "a": 2}, "port": 2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, jsonObject({{"port", 1}, {"x", jsonObject({{"a", 1}})}}));
}

TEST(JsonParse, Strings) {
  struct Case {
    std::string_view literal, text;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\u00e9\U0001F600"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"0123456789abcdef\\n\u00e9\u65e5\U0001F600ghijklmnopqrstuv\\u0041xyz\"",
       "0123456789abcdef\n\u00e9\u65e5\U0001F600ghijklmnopqrstuvAxyz"},
  };
  for (const auto &c : cases) {
    auto v = parseJson(c.literal);
    ASSERT_TRUE(v) << c.literal << ": " << v.error().message;
    EXPECT_EQ(*v->asString(), c.text) << c.literal;
  }
}

TEST(JsonParse, SyntaxMessages) {
  const std::string decode = "Cannot decode input: Json.decodeString: Invalid UTF-8 stream";
  struct Case {
    std::string_view bytes;
    // An "Unexpected" sentence about a value or separator quotes the input from the offending byte
    // on, at most 30 bytes of it. Bytes outside printable ASCII are shown by a control name or
    // decimal number, so 0xef is \239, and \& separates such an escape from a following character
    // that would be read as part of it: \233\&1 is byte 233 and then the digit 1.
    std::string message;
  } cases[] = {
      {"", "Unexpected end-of-input, expecting JSON value"},
      {" \n\t\r", "Unexpected end-of-input, expecting JSON value"},
      {"[", "Unexpected end-of-input, expecting JSON value or ]"},
      {"[1", "Unexpected end-of-input, expecting , or ]"},
      {"[1,", "Unexpected end-of-input, expecting JSON value"},
      {"{", "Unexpected end-of-input, expecting record key literal or }"},
      {"{\"a\"", "Unexpected end-of-input, expecting :"},
      {"{\"a\":", "Unexpected end-of-input, expecting JSON value"},
      {"{\"a\":1", "Unexpected end-of-input, expecting , or }"},
      {"{\"a\":1,", "Unexpected end-of-input, expecting key literal"},
      {"nul", "Unexpected \"nul\", expecting JSON value"},
      {"tru", "Unexpected \"tru\", expecting JSON value"},
      {"fals", "Unexpected \"fals\", expecting JSON value"},
      {"[1 2]", "Unexpected \"2]\", expecting , or ]"},
      {"[1,]", "Unexpected \"]\", expecting JSON value"},
      {"[}", "Unexpected \"}\", expecting JSON value"},
      {"{1:2}", "Unexpected \"1:2}\", expecting record key literal or }"},
      {"{\"a\" 1}", "Unexpected \"1}\", expecting :"},
      {"{\"a\":1 \"b\"}", "Unexpected \"\\\"b\\\"}\", expecting , or }"},
      {"{\"a\":1, 2}", "Unexpected \"2}\", expecting key literal"},
      {"\xef\xbb\xbf{}", "Unexpected \"\\239\\187\\191{}\", expecting JSON value"},
      {"abcdefghijklmnopqrstuvwxyz0123456789",
       "Unexpected \"abcdefghijklmnopqrstuvwxyz0123\", expecting JSON value"},
      {"\xe9"
       "1",
       "Unexpected \"\\233\\&1\", expecting JSON value"},
      {"\x0eH", "Unexpected \"\\SO\\&H\", expecting JSON value"},
      {"\x01\x7f\\", "Unexpected \"\\SOH\\DEL\\\\\", expecting JSON value"},
      {"\"abc", "Unexpected end-of-input while parsing string literal"},
      {"\"abc\\", "Unexpected end-of-input while parsing string literal"},
      {"\"abc\\\"", "Unexpected end-of-input while parsing string literal"},
      {"\"a\nb\"", "Unexpected control character while parsing string literal"},
      // An escape that does not decode is named as it was written.
      {"\"\\x\"", "Invalid escape \"\\\\x\" while parsing string literal"},
      {"\"ab\\q\"", "Invalid escape \"\\\\q\" while parsing string literal"},
      {"\"\\u12G4\"", "Invalid escape \"\\\\u12G4\" while parsing string literal"},
      {"\"\\u12\"", "Invalid escape \"\\\\u12\" while parsing string literal"},
      {"\"\\u12\\n\"", "Invalid escape \"\\\\u12\" while parsing string literal"},
      {"\"\\\xc3\xa9\"", "Invalid escape \"\\\\\\195\" while parsing string literal"},
      {"\"\\\n\"", "Invalid escape \"\\\\\\n\" while parsing string literal"},
      {"\"\\ud800\"", "Unpaired surrogate \"\\\\ud800\" while parsing string literal"},
      {"\"\\udc00\"", "Unpaired surrogate \"\\\\udc00\" while parsing string literal"},
      {"\"\\uD800\\u0041\"", "Unpaired surrogate \"\\\\uD800\" while parsing string literal"},
      // Bytes that are not UTF-8, in a string with or without escapes.
      {"\"\xff\"", decode},
      {"\"\xc0\xaf\"", decode},
      {"\"\xed\xa0\x80\"", decode},
      {"\"\\n\xc3(\"", decode},
      // A string that does not decode but also breaks off or holds a control character
      // further on fails for the latter, at short and at long lengths.
      {"\"\\x", "Unexpected end-of-input while parsing string literal"},
      {"\"\xff\n\"", "Unexpected control character while parsing string literal"},
      {"\"0123456789\\x0123456789", "Unexpected end-of-input while parsing string literal"},
      {"\"0123456789\xff"
       "0123456789\t\"",
       "Unexpected control character while parsing string literal"},
      {"\"\u00e90123456789\\u12\\\"0123456789\"",
       "Invalid escape \"\\\\u12\" while parsing string literal"},
      {"\"0123456789\u00e9\xc3\"", decode},
      {"-", "Unexpected end-of-input while parsing number literal"},
      {"1.", "Unexpected end-of-input while parsing number literal"},
      {"1e", "Unexpected end-of-input while parsing number literal"},
      {"1e+", "Unexpected end-of-input while parsing number literal"},
      {"-x", "Unexpected 'x' while parsing number literal"},
      {"1.e5", "Unexpected 'e' while parsing number literal"},
      {"1e+x", "Unexpected 'x' while parsing number literal"},
      {"-'", "Unexpected '\\'' while parsing number literal"},
      {"-\"", "Unexpected '\"' while parsing number literal"},
      {"-\xef", "Unexpected '\\239' while parsing number literal"},
      {"01", "Number literal with leading zero"},
      {"-00", "Number literal with leading zero"},
      {"{} x", "Trailing garbage"},
      {"1x", "Trailing garbage"},
      {"nullx", "Trailing garbage"},
      {"{}{}", "Trailing garbage"},
      {"[1]]", "Trailing garbage"},
      {"1.5.3", "Trailing garbage"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(syntaxError(c.bytes), c.message) << c.bytes;
}

TEST(JsonParse, PrefixLeavesTheRestUnread) {
  std::string_view rest;
  auto v = parseJsonPrefix("  [1] , garbage", &rest);
  ASSERT_TRUE(v);
  // The rest starts right behind the value, with its white space kept; the caller decides whether
  // what is left is garbage.
  EXPECT_EQ(rest, " , garbage");
  EXPECT_FALSE(isJsonWhiteSpaceOnly(rest));
  EXPECT_TRUE(isJsonWhiteSpaceOnly(" \t\r\n"));
  // A broken value is a syntax failure even when the rest would be garbage too.
  EXPECT_EQ(parseJsonPrefix("[1,,] x").error().message,
            "Unexpected \",] x\", expecting JSON value");
}

TEST(JsonParse, DepthLimit) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Exactly jsonMaxDepth levels are taken and one more is refused. The sentences spell out 512, so
  // they must change with the constant.
  EXPECT_TRUE(parseJson(nested(jsonMaxDepth)));
  EXPECT_EQ(syntaxError(nested(jsonMaxDepth + 1)), "Nesting deeper than 512 levels");
  // None of these objects is closed, yet the answer is the depth and not the end of input: the
  // limit applies on the way down, before the parser has gone through 100000 levels.
  std::string objects;
  for (std::size_t i = 0; i < 100000; ++i)
    objects += "{\"a\":";
  EXPECT_EQ(syntaxError(objects), "Nesting deeper than 512 levels");
}

TEST(JsonWrite, CompactForm) {
  const Json v = jsonObject({{"b", JsonArray{1, JsonNumber::fromParts(true, "15", -1), nullptr}},
                             {"a", jsonObject({})},
                             {"Z", true},
                             {"s", "q\"b\\n\nr\rt\t\x01\x0c\x7f/\u00e9"}});
  EXPECT_EQ(writeJson(v), "{\"Z\":true,\"a\":{},\"b\":[1,-1.5,null],"
                          "\"s\":\"q\\\"b\\\\n\\nr\\rt\\t\\u0001\\u000c\x7f/\u00e9\"}");
  EXPECT_EQ(writeJson(Json(JsonArray{})), "[]");
  EXPECT_EQ(writeJson(Json(*JsonNumber::fromLiteral("1e20"))), "100000000000000000000");
}

// Appending to a string with room left keeps its buffer; a value that does not fit grows it.
TEST(JsonWrite, AppendsIntoTheRoomAStringHolds) {
  std::string out = "[";
  out.reserve(64);
  const char *const buffer = out.data();
  writeJsonString(out, "a\"b");
  out += ',';
  writeJson(out, jsonObject({{"k", JsonArray{1, nullptr}}}));
  EXPECT_EQ(out, R"(["a\"b",{"k":[1,null]})");
  // 22 bytes are in use here, well within the 64 reserved. The tail adds 102 more, so the last
  // write has to grow the string.
  EXPECT_EQ(out.data(), buffer);
  const std::string tail(100, 'x');
  writeJsonString(out, tail);
  EXPECT_EQ(out, R"(["a\"b",{"k":[1,null]})" + ("\"" + tail + "\""));
}

TEST(JsonWrite, CompactRoundTrip) {
  const std::string_view docs[] = {
      R"({"a":[1,2.5,-3.0e-7,"\u0000x"],"b":{"c":null,"d":false},"e":"\u00e9\ud83d\ude00"})",
      R"([[],{},"",0,-0,1e400,123456789012345678901234567890])",
  };
  for (auto doc : docs) {
    auto v = parseJson(doc);
    ASSERT_TRUE(v);
    const std::string once = writeJson(*v);
    auto again = parseJson(once);
    ASSERT_TRUE(again) << once;
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(writeJson(*again), once);
  }
}

} // namespace
} // namespace llm

namespace llm {
namespace {

Json doc(std::string_view text) { return parseJson(text).value(); }

// Strings are read and written in blocks of bytes; a byte that needs a look at every place
// of texts of every length up to a few blocks is found, whichever block it falls in.
TEST(JsonStrings, EveryPlaceInEveryBlock) {
  // A plain byte-by-byte writer to hold the block writer against.
  const auto escaped = [](std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      // Without the cast, bytes from 0x80 up could be negative and be taken for control
      // characters.
      const auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\')
        out += {'\\', c};
      else if (c == '\n')
        out += "\\n";
      else if (b < 0x20)
        out += "\\u00" + std::string{"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
      else
        out.push_back(c);
    }
    return out + "\"";
  };
  const std::string_view specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\u00e9", "\u65e5"};
  for (std::size_t length = 0; length <= 40; ++length) {
    // at reaches length itself, so the special byte also lands behind the last letter, next to the
    // closing quote.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto special : specials) {
        std::string text(length, 'a');
        text.insert(at, special);
        std::string written;
        writeJsonString(written, text);
        ASSERT_EQ(written, escaped(text)) << length << " " << at;
        const auto back = parseJson(written);
        ASSERT_TRUE(back) << written << ": " << back.error().message;
        ASSERT_EQ(*back->asString(), text) << written;
      }
      std::string broken(length, 'a');
      // 0xc3 opens a two-byte character and ( cannot end it, so the text is broken at this place.
      broken.insert(at, "\xc3(");
      EXPECT_EQ(syntaxError("\"" + broken + "\""),
                "Cannot decode input: Json.decodeString: Invalid UTF-8 stream")
          << length << " " << at;
      // The same text without its closing quote fails for the missing end, not for the broken
      // bytes.
      EXPECT_EQ(syntaxError("\"" + broken), "Unexpected end-of-input while parsing string literal")
          << length << " " << at;
    }
  }
}

// Texts and documents that end where readable memory ends: the scanners' last bytes are read
// in wide loads only where those cannot leave the page, and what follows is masked off.
TEST(JsonStrings, TextsEndingAtTheEndOfReadableMemory) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Two pages side by side, the second made unreadable below, so a read even one byte past the
  // text ends the program instead of passing unnoticed.
  void *const map =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char *>(map) + page, page, PROT_NONE), 0);
  char *const end = static_cast<char *>(map) + page;
  // The bytes as the last of the readable page.
  const auto atEnd = [&](std::string_view bytes) {
    // The view returned is good only until the next call, which copies over the same bytes. The
    // bytes must fit in one page.
    char *const start = end - bytes.size();
    std::memcpy(start, bytes.data(), bytes.size());
    return std::string_view(start, bytes.size());
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const std::string_view special : {"", "\"", "\n", "\u00e9"}) {
      std::string text(length, 'k');
      text += special;
      std::string written;
      writeJsonString(written, atEnd(text));
      std::string expected = "\"" + std::string(length, 'k');
      expected += special == "\"" ? "\\\"" : special == "\n" ? "\\n" : std::string(special);
      ASSERT_EQ(written, expected + "\"") << length;
      const auto back = parseJson(atEnd(written));
      ASSERT_TRUE(back) << written;
      ASSERT_EQ(*back->asString(), text) << written;
      // A key of the same text, then a document cut short inside a string.
      const auto object = parseJson(atEnd("{" + written + ":1}"));
      ASSERT_TRUE(object) << written;
      ASSERT_NE(object->find(text), nullptr) << written;
      EXPECT_EQ(parseJson(atEnd(written.substr(0, written.size() - 1))).error().message,
                "Unexpected end-of-input while parsing string literal")
          << written;
    }
  }
  munmap(map, 2 * page);
}

// A string checked without being decoded is refused exactly where the parser refuses it, and
// read to the same end, with the same text once decoded: hostile bytes at every place around
// the checker's blocks of sixty-four, and near the end of the input.
TEST(JsonStrings, CheckedAsTheParserReadsThem) {
  const std::string_view pieces[] = {
      "\u00e9",
      "\u20ac",
      "\U0001F600", // well-formed
      "\x80",
      "\xbf",
      "\xc3",
      "\xc3(",
      "\xe2\x82",
      "\xe2\x82(", // lone and cut short
      "\xc0\xaf",
      "\xc1\xbf",
      "\xe0\x80\xaf",
      "\xf0\x80\x80\xaf", // overlong
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xff",
      "\\n",
      "\\\"",
      "\\\\",
      "\\\\\\\"",
      "\\/",
      "\\b",
      "\\u00e9",
      "\\u0000",
      "\\uD83D\\uDE00",
      "\\uD83D",
      "\\uDE00",
      "\\uD83Dx",
      "\\uD83D\\u0041",
      "\\uD83D\\n",
      "\\u12",
      "\\u12G4",
      "\\x",
      "\\\xc3\xa9",
      "\\",
      "\x01",
      "\x1f",
      std::string_view("\0", 1),
      "\t",
      "\"",
      "\\\\\\",
      "\xc3\xa9\\n\xe2\x82\xac",
  };
  for (const std::string_view piece : pieces) {
    // 0 to 140 letters before the piece move it across the edges at 64 and 128, so a piece of
    // several bytes falls whole inside a block and also split between two.
    for (std::size_t before = 0; before <= 140; ++before) {
      // Nothing, a few bytes or more than a whole block after the piece: the input then ends at
      // once, soon or only in a later block.
      for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{70}}) {
        std::string body = std::string(before, 'a') + std::string(piece) + std::string(after, 'b');
        for (const bool closed : {true, false}) {
          // The comma leaves something unread behind the closing quote. A lone backslash with
          // nothing after it takes that quote as escaped, and a piece that is a bare quote closes
          // the string early; both readers must agree there too.
          const std::string bytes = body + (closed ? "\"," : "");
          std::string_view rest;
          // The parser wants the opening quote, while the checker starts behind it. rest looks
          // into a temporary that is gone after this statement, so only its size may be used.
          const auto parsed = parseJsonPrefix("\"" + bytes, &rest);
          bool escaped = false;
          const auto checked = checkJsonString(bytes, escaped);
          ASSERT_EQ(checked.has_value(), parsed.has_value())
              << before << " " << after << " " << closed << " " << bytes;
          if (!checked)
            continue;
          ASSERT_EQ(*checked, bytes.size() - rest.size()) << bytes;
          const std::string_view read(bytes.data(), *checked - 1);
          EXPECT_EQ(escaped, read.find('\\') != std::string_view::npos) << bytes;
          std::string text = "kept:";
          appendJsonStringText(text, read);
          EXPECT_EQ(text, "kept:" + *parsed->asString()) << bytes;
        }
      }
    }
  }
}

// Members are kept and written in the byte order of their names, bytes from 0x80 up last.
TEST(JsonObjects, NamesInByteOrder) {
  const Json v = jsonObject({{"\u00e9", 1},
                             {"ab", 2},
                             {"", 3},
                             {"a", 4},
                             {"B", 5},
                             {"\x7f", 6},
                             {"abc", 7},
                             {"\u00e8z", 8}});
  EXPECT_EQ(writeJson(v), "{\"\":3,\"B\":5,\"a\":4,\"ab\":2,\"abc\":7,\"\x7f\":6,\"\u00e8z\":8,"
                          "\"\u00e9\":1}");
  for (const std::string_view key : {"", "a", "ab", "abc", "B", "\x7f", "\u00e8z", "\u00e9"})
    EXPECT_NE(v.find(key), nullptr) << key;
  for (const std::string_view key : {"b", "A", "abcd", "\u00e8", "\u00e9z"})
    EXPECT_EQ(v.find(key), nullptr) << key;
  // Names that differ only in trailing zero bytes, or past their eighth byte.
  using namespace std::string_literals;
  // Eight bytes with zeros filled in would be the same for a and a\0, so the length has to decide,
  // the shorter name first. The s suffix keeps the zero byte, which a plain literal would lose as
  // it ends there.
  const Json z =
      jsonObject({{"a\0"s, 1}, {"a", 2}, {"abcdefgh\0"s, 3}, {"abcdefgh", 4}, {"abcdefghij", 5}});
  EXPECT_EQ(writeJson(z),
            "{\"a\":2,\"a\\u0000\":1,\"abcdefgh\":4,\"abcdefgh\\u0000\":3,\"abcdefghij\":5}");
  EXPECT_EQ(*z.find("a\0"s), Json(1));
  EXPECT_EQ(*z.find("a"), Json(2));
  EXPECT_EQ(*z.find("abcdefgh\0"s), Json(3));
  EXPECT_EQ(*z.find("abcdefgh"), Json(4));
  EXPECT_EQ(z.find("a\0\0"s), nullptr);
  EXPECT_EQ(*z.find("abcdefghij"), Json(5));
  EXPECT_EQ(z.find("abcdefg"), nullptr);
  EXPECT_EQ(z.find("abcdefghik"), nullptr);
}

TEST(JsonIndented, LayoutAndListedKeysFirst) {
  constexpr std::array<std::string_view, 5> backendKeys = {"label", "protocol", "url", "credential",
                                                           "model"};
  const Json backends = doc(R"([{"cli": "claude", "label": "claude"},
                                {"url": "http://127.0.0.1:11434", "protocol": "ollama",
                                 "label": "ollama"}])");
  // Each object starts with the listed keys it has, in list order; cli is not listed and follows,
  // and a listed key that is missing, such as credential, leaves no trace.
  EXPECT_EQ(writeJsonIndented(backends, backendKeys), "[\n"
                                                      "  {\n"
                                                      "    \"label\": \"claude\",\n"
                                                      "    \"cli\": \"claude\"\n"
                                                      "  },\n"
                                                      "  {\n"
                                                      "    \"label\": \"ollama\",\n"
                                                      "    \"protocol\": \"ollama\",\n"
                                                      "    \"url\": \"http://127.0.0.1:11434\"\n"
                                                      "  }\n"
                                                      "]\n");
  // Empty arrays and objects stay on one line, and the newline at the end is written for them too.
  EXPECT_EQ(writeJsonIndented(Json(JsonArray{}), backendKeys), "[]\n");
  EXPECT_EQ(writeJsonIndented(Json(JsonObject{}), {}), "{}\n");
}

TEST(JsonIndented, OrderAtEveryDepth) {
  constexpr std::array<std::string_view, 3> keys = {"version", "model", "kind"};
  // Listed keys in list order, then the others in code-point order ("Zone" before "alpha"),
  // in nested objects and in objects keyed by names alike.
  const Json v =
      doc(R"({"alpha": {"kind": 1, "b": [], "model": {}, "Zone": [1, {"x": "q\"\n\u0001"}]},
                         "Zone": true, "version": 1, "kind": null})");
  // Inside alpha, version is missing, so model and kind lead in list order although the document
  // has kind first; Zone and b follow.
  EXPECT_EQ(writeJsonIndented(v, keys), "{\n"
                                        "  \"version\": 1,\n"
                                        "  \"kind\": null,\n"
                                        "  \"Zone\": true,\n"
                                        "  \"alpha\": {\n"
                                        "    \"model\": {},\n"
                                        "    \"kind\": 1,\n"
                                        "    \"Zone\": [\n"
                                        "      1,\n"
                                        "      {\n"
                                        "        \"x\": \"q\\\"\\n\\u0001\"\n"
                                        "      }\n"
                                        "    ],\n"
                                        "    \"b\": []\n"
                                        "  }\n"
                                        "}\n");
}

TEST(JsonIndented, Numbers) {
  struct Case {
    // The indented form gives whole numbers as bare digits up to 10^19 on either side of zero, and
    // one more, 10000000000000000001, already takes an exponent; the compact form goes on to 21
    // digits.
    std::string_view literal, indented, compact;
  } cases[] = {
      {"11434", "11434", "11434"},
      {"-3", "-3", "-3"},
      {"0.5", "0.5", "0.5"},
      {"12.5", "12.5", "12.5"},
      {"0.05", "5.0e-2", "5.0e-2"},
      {"1e7", "10000000", "10000000"},
      {"1e19", "10000000000000000000", "10000000000000000000"},
      {"-1e19", "-10000000000000000000", "-10000000000000000000"},
      {"10000000000000000001", "1.0000000000000000001e19", "10000000000000000001"},
      {"1e20", "1.0e20", "100000000000000000000"},
      {"-1.5e20", "-1.5e20", "-150000000000000000000"},
      {"12345678.5", "1.23456785e7", "1.23456785e7"},
  };
  for (const auto &c : cases) {
    const Json v = doc(c.literal);
    EXPECT_EQ(writeJsonIndented(v, {}), std::string(c.indented) + "\n") << c.literal;
    EXPECT_EQ(writeJson(v), c.compact) << c.literal;
  }
}

TEST(JsonIndented, ReadsBackEqual) {
  const Json v = doc(R"({"a": [1, 2.5, {"b": "\u00e9\t", "c": [[]]}], "d": -1e-9, "e": false})");
  constexpr std::array<std::string_view, 2> keys = {"e", "a"};
  EXPECT_EQ(parseJson(writeJsonIndented(v, keys)).value(), v);
}

} // namespace
} // namespace llm

#include <random>

namespace llm {
namespace {

// The parser answers every input with a value or one of its sentences, and what it reads
// the writers write back to the same value.
bool knownSyntaxMessage(const std::string &m) {
  // Only the start of each sentence is compared, as the rest can depend on the input. A new kind
  // of syntax failure needs its start added here.
  for (std::string_view start : {"Unexpected ", "Number literal with leading zero",
                                 "Cannot decode input: ", "Invalid escape ", "Unpaired surrogate ",
                                 "Trailing garbage", "Nesting deeper"})
    if (m.starts_with(start))
      return true;
  return false;
}

// A failed ASSERT ends this function only, so a caller that loops has to look at HasFatalFailure()
// to stop.
void checkAnswer(std::string_view bytes) {
  const auto v = parseJson(bytes);
  if (!v) {
    ASSERT_TRUE(knownSyntaxMessage(v.error().message)) << v.error().message;
    return;
  }
  const std::string written = writeJson(*v);
  const auto again = parseJson(written);
  ASSERT_TRUE(again) << written;
  ASSERT_EQ(*again, *v) << written;
  ASSERT_EQ(writeJson(*again), written);
  const auto indented = parseJson(writeJsonIndented(*v, {}));
  ASSERT_TRUE(indented);
  ASSERT_EQ(*indented, *v);
}

// Between them the seeds hold every kind of value, several spellings of numbers and zero, escapes,
// an empty key and white space around a document, so that small edits reach many paths of the
// parser.
const std::string_view seeds[] = {
    R"({"v":1,"event":"request-asked","at":"2026-12-18T22:46:00.5Z","site":"https://a.example",)"
    R"("turns":[{"speaker":"user","text":"h\u00e9llo \"there\"\n\t\ud83d\ude00"}],"score":0.75,)"
    R"("n":-12.5e-3,"big":123456789012345678901234567890,"e":1E+400,"z":0,"ok":true,"no":false,)"
    R"("none":null,"nested":[[],{},[{"a":[1,[2,[3]]]}]]})",
    R"([1, -0, 0.0, 5e0, 50e-1, "a\/b\\c", "\u0000\u001f", {"": "", "\u00fc": "x"}])",
    "  {\"a\" : [ true , false , null ] , \"b\" : \"\xe6\x97\xa5\" }  \r\n",
};

TEST(JsonRobustness, TruncatedDocumentsNeverParse) {
  for (std::string_view seed : seeds) {
    // The index of the last byte that is not trailing white space. A cut within that white space
    // would leave a whole document, so cuts stay before it; each prefix tried lacks at least the
    // closing bracket.
    std::size_t end = seed.find_last_not_of(" \r\n");
    for (std::size_t n = 0; n < end; ++n) {
      const auto v = parseJson(seed.substr(0, n));
      ASSERT_FALSE(v) << seed.substr(0, n);
      ASSERT_TRUE(knownSyntaxMessage(v.error().message)) << v.error().message;
    }
    checkAnswer(seed);
  }
}

TEST(JsonRobustness, RandomAndMutatedDocuments) {
  // A fixed seed, and plain remainders rather than a standard distribution, give the same
  // documents on each platform.
  std::mt19937_64 rng(20261218);
  const std::string_view alphabet = "[]{}:,\"\\-+.0123456789eEtrufalsn \t\r\nu\x01\x7f\x80\xbf\xc3"
                                    "\xed\xf0\xff";
  const auto pick = [&] { return alphabet[rng() % alphabet.size()]; };
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    switch (rng() % 4) {
    case 0: // random bytes
      for (std::size_t i = rng() % 40; i > 0; --i)
        bytes.push_back(static_cast<char>(rng() % 256));
      break;
    case 1: // a soup of the bytes that matter to the parser
      for (std::size_t i = rng() % 60; i > 0; --i)
        bytes.push_back(pick());
      break;
    default: { // a sound document with a few bytes changed, inserted or dropped
      bytes = seeds[rng() % std::size(seeds)];
      for (std::size_t edits = 1 + rng() % 3; edits > 0; --edits) {
        // at may be one past the last byte, which suits an insertion; changing and erasing
        // therefore check it first.
        const std::size_t at = rng() % (bytes.size() + 1);
        switch (rng() % 4) {
        case 0:
          if (at < bytes.size())
            bytes[at] = pick();
          break;
        case 1:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), pick());
          break;
        case 2:
          if (at < bytes.size())
            bytes.erase(at, 1);
          break;
        default:
          bytes.resize(at);
          break;
        }
      }
    }
    }
    checkAnswer(bytes);
    // Stops at the first document that fails, as the loop would otherwise go on through the later
    // rounds.
    if (HasFatalFailure())
      return;
  }
}

TEST(JsonRobustness, DeepAndWideInputs) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 100; ++round) {
    std::string bytes;
    // Each byte is one of the six characters of the literal, so runs of opened arrays and objects
    // break off in odd places.
    for (std::size_t i = rng() % 2000; i > 0; --i)
      bytes += "[{\"a\":"[rng() % 6];
    checkAnswer(bytes);
  }
  // Many elements but only three levels deep, so the depth limit does not come in.
  std::string wide = "[";
  for (int i = 0; i < 20000; ++i)
    wide += "{\"k\":[1,\"s\"]},";
  wide += "0]";
  checkAnswer(wide);
}

} // namespace
} // namespace llm
