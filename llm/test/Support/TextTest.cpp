/*
 * Checks the text helpers: white space, counting and cutting by code point, excerpts, escaping for
 * display, UTF-8 validity and the sentences for I/O failures. Most tests are tables of input and
 * expected text. Counting is also compared with a plain loop over the decoder, so that the two
 * cannot come to disagree about ill-formed input.
 */
#include "Support/Text.hpp"
#include "Support/IoFailure.hpp"
#include "Support/Utf8.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace llm {
namespace {

// Gives piece n times over, and the empty string for n of 0.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += piece;
  return out;
}

TEST(WhiteSpace, ListedCharactersOnly) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                      0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(isWhiteSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  // U+0085, U+2028 and U+2029 have Unicode's White_Space property but are not counted here, and
  // neither are zero-width characters such as U+200B and U+FEFF. Trimming and the blank check
  // below follow the same choice.
  for (char32_t cp : {0x08, 0x0E, 0x1C, 0x85, 0x2028, 0x2029, 0x200B, 0xFEFF, 0x180E, 0x61})
    EXPECT_FALSE(isWhiteSpace(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(WhiteSpace, TrimAndBlank) {
  EXPECT_EQ(trim(" \t\u00a0x y\u3000\r\n"), "x y");
  EXPECT_EQ(trimStart("  a "), "a ");
  EXPECT_EQ(trimEnd("  a \u2009"), "  a");
  // A zero-width space is not white space here, so nothing is trimmed.
  EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b");
  // Blank means that no character other than white space occurs, which holds for the empty string
  // too.
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \u2003\n"));
  EXPECT_FALSE(isBlank("\u2028"));
  EXPECT_FALSE(isBlank("\ufeff"));
}

TEST(CodePoints, CountAndCut) {
  EXPECT_EQ(codePointCount(""), 0u);
  EXPECT_EQ(codePointCount("h\u00e9\U0001F600"), 3u);
  EXPECT_EQ(takeCodePoints("h\u00e9\U0001F600x", 3), "h\u00e9\U0001F600");
  // Asking for more code points than there are gives the whole text.
  EXPECT_EQ(takeCodePoints("ab", 5), "ab");
  // Neither byte can begin a sequence, so each counts as one.
  EXPECT_EQ(codePointCount("\xff\xfe"), 2u);
  EXPECT_TRUE(longerThan("abc", 2));
  // The limit itself is still allowed: three code points are not longer than 3.
  EXPECT_FALSE(longerThan("abc", 3));
}

// Every sequence, good or ill-formed, at every offset from an eight-byte boundary and cut off
// at the text's end: counted as the decoder steps through it, an ill-formed byte as one.
TEST(CodePoints, CountAsTheDecoderStepsAtEveryOffset) {
  // This is the reference count: one for each step of utf8::next, which moves pos past what it has
  // read.
  const auto stepped = [](std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n)
      utf8::next(text, pos);
    return n;
  };
  const std::string_view pieces[] = {"a",
                                     "\xC3\xA9",
                                     "\xE4\xB8\xAD",
                                     "\xF0\x9F\x98\x80",
                                     "\xE0\xA0\x80",
                                     "\xE0\x80\x80",
                                     "\xED\x9F\xBF",
                                     "\xED\xA0\x80",
                                     "\xC0\xAF",
                                     "\xC1\xBF",
                                     "\xF4\x90\x80\x80",
                                     "\xF5\x80",
                                     "\x80",
                                     "\xBF\xBF",
                                     "\xFF",
                                     "\xE4\xB8",
                                     "\xC3",
                                     "\xEF\xBF\xBD"};
  for (std::size_t offset = 0; offset < 9; ++offset)
    for (const std::string_view piece : pieces)
      for (const std::string_view after : pieces) {
        // The leading x's shift the pieces through offsets 0 to 8, so each piece meets every
        // position within an eight-byte word, and the tail is 0 to 2 bytes long.
        const std::string text = std::string(offset, 'x') + std::string(piece) +
                                 std::string(after) + std::string(offset % 3, 'y');
        EXPECT_EQ(codePointCount(text), stepped(text)) << offset << " " << utf8::sanitize(text);
        // This drops the tail and one byte more. At offset 5 three bytes go: both y's and the last
        // byte of the second piece, which leaves a multi-byte sequence unfinished at the end. The
        // text has at least two bytes besides the tail, so the length cannot fall below zero.
        const std::string cut = text.substr(0, text.size() - offset % 3 - 1);
        EXPECT_EQ(codePointCount(cut), stepped(cut)) << offset << " " << utf8::sanitize(cut);
      }
}

TEST(Excerpt, Table) {
  const std::string a200 = repeat("a", 200);
  // The limit is 200 code points of the input, not of the result: 200 line feeds become 400
  // characters without dots, and the 201st brings the dots. An emoji counts as one despite its
  // four bytes. Only the line feed is escaped; a carriage return and a tab pass through.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {a200, a200},
      {a200 + "b", a200 + "..."},
      {a200 + "\n" + repeat("c", 49), a200 + "..."},
      {repeat("\n", 200), repeat("\\n", 200)},
      {repeat("\n", 201), repeat("\\n", 200) + "..."},
      {"a\r\nb", "a\r\\nb"},
      {repeat("\U0001F600", 201), repeat("\U0001F600", 200) + "..."},
      {"tab\there", "tab\there"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(excerpt(c.in), c.out) << c.in.size();
}

TEST(ShownEscaped, EscapesWhatMovesHidesOrPilesUpText) {
  struct Case {
    std::string in, oneLine, kept;
  };
  // Marks are counted for each run: in the row of five marks, a line feed and one more, the five
  // are written out while the mark after the break stays, since the count starts afresh there.
  const Case cases[] = {
      {"plain \u00e9 \u2192", "plain \u00e9 \u2192", "plain \u00e9 \u2192"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd", "a\nb\tc\\rd"},
      {"crlf\r\n", "crlf\\r\\n", "crlf\r\n"},
      {std::string("\0\x1b[2J\x7f", 6), "\\u0000\\u001b[2J\\u007f", "\\u0000\\u001b[2J\\u007f"},
      {"c1 \u0085\u009b\u009f\u00a0", "c1 \\u0085\\u009b\\u009f\u00a0",
       "c1 \\u0085\\u009b\\u009f\u00a0"},
      {"/home/\u202etxt.exe", "/home/\\u202etxt.exe", "/home/\\u202etxt.exe"},
      {"\u2029\u202a\u202e\u202f \u2066\u2069\u206a",
       "\\u2029\\u202a\\u202e\u202f \\u2066\\u2069\\u206a",
       "\\u2029\\u202a\\u202e\u202f \\u2066\\u2069\\u206a"},
      // Unassigned, default-ignorable and private-use code points, variation selectors and
      // fillers: five ways of writing /tmp/notes that all draw alike.
      {"/tmp/\u2065no\U000E0080tes\ufff0", "/tmp/\\u2065no\\U000e0080tes\\ufff0",
       "/tmp/\\u2065no\\U000e0080tes\\ufff0"},
      {"/tmp/notes\U0001343F\ufe0c\ufe0d\ufe0e\ufe0f",
       "/tmp/notes\\U0001343f\\ufe0c\\ufe0d\\ufe0e\\ufe0f",
       "/tmp/notes\\U0001343f\\ufe0c\\ufe0d\\ufe0e\\ufe0f"},
      {"\u3164\u115f\uffa0\u034f\U000E0100\ue000\U0010FFFD\ufdd0\uffff\U0001FFFE",
       "\\u3164\\u115f\\uffa0\\u034f\\U000e0100\\ue000\\U0010fffd\\ufdd0\\uffff\\U0001fffe",
       "\\u3164\\u115f\\uffa0\\u034f\\U000e0100\\ue000\\U0010fffd\\ufdd0\\uffff\\U0001fffe"},
      // What is drawn stays: wide letters, ideographs, emoji, the replacement character, and a
      // letter that Unicode 16 assigned.
      {"\u01c4\u01f1 \u4e00 \U0001F600 \ufffd \u1c89",
       "\u01c4\u01f1 \u4e00 \U0001F600 \ufffd \u1c89",
       "\u01c4\u01f1 \u4e00 \U0001F600 \ufffd \u1c89"},
      // Separators and marks that draw nothing: a forged line, a reordered run, a hidden word.
      {"/tmp\u2028Allow it?", "/tmp\\u2028Allow it?", "/tmp\\u2028Allow it?"},
      {"\u200e\u200f\u061c\u200b\u200d\u00ad\ufeff\u180e",
       "\\u200e\\u200f\\u061c\\u200b\\u200d\\u00ad\\ufeff\\u180e",
       "\\u200e\\u200f\\u061c\\u200b\\u200d\\u00ad\\ufeff\\u180e"},
      {"tag\U000E0041\U000E007F", "tag\\U000e0041\\U000e007f", "tag\\U000e0041\\U000e007f"},
      // Accents as languages write them stay; a pile past four marks is written out, all of it.
      {"Vie\u0323\u0302t e\u0301", "Vie\u0323\u0302t e\u0301", "Vie\u0323\u0302t e\u0301"},
      {"a\u0301\u0302\u0303\u0304b", "a\u0301\u0302\u0303\u0304b", "a\u0301\u0302\u0303\u0304b"},
      {"a\u0301\u0302\u0303\u0304\u20ddb\u0301", "a\\u0301\\u0302\\u0303\\u0304\\u20ddb\u0301",
       "a\\u0301\\u0302\\u0303\\u0304\\u20ddb\u0301"},
      {"\u0301\u0301\u0301\u0301\u0301\n\u0301", "\\u0301\\u0301\\u0301\\u0301\\u0301\\n\u0301",
       "\\u0301\\u0301\\u0301\\u0301\\u0301\n\u0301"},
      {"x\xff", "x\ufffd", "x\ufffd"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(shownOnOneLine(c.in), c.oneLine) << c.in;
    EXPECT_EQ(shownEscaped(c.in, LineBreaks::Kept), c.kept) << c.in;
  }
}

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(utf8::valid("plain \u00e9 \U0001F600 \ufffd"));
  // In order: an overlong form of zero, a surrogate, a value above U+10FFFF, a sequence cut short,
  // a lone continuation byte, and a byte that UTF-8 never uses.
  for (std::string_view bad :
       {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xff"})
    EXPECT_FALSE(utf8::valid(bad)) << bad.size();
  EXPECT_EQ(utf8::sanitize("a\xffz"), "a\ufffdz");
  // Replacement goes byte by byte, so a cut sequence of two bytes gives two replacement
  // characters, in step with codePointCount.
  EXPECT_EQ(utf8::sanitize("\xe2\x82"), "\ufffd\ufffd");
  EXPECT_EQ(utf8::sanitize("ok"), "ok");
}

TEST(IoFailure, Sentences) {
  EXPECT_EQ(describeIoFailure(userError("it is a symbolic link")),
            "user error (it is a symbolic link)");
  EXPECT_EQ(describeIoFailure(userError("process pipes were not created")),
            "user error (process pipes were not created)");
  // The sentence runs path, operation, kind, then the system's own text in parentheses. A part
  // that is absent is left out with its punctuation, as the path is in the next check.
  EXPECT_EQ(describeIoFailure(ioFailureFromErrno(ENOENT, "openFile", "/x/config.json")),
            "/x/config.json: openFile: does not exist (No such file or directory)");
  EXPECT_EQ(describeIoFailure(ioFailureFromErrno(EACCES, "rename")),
            "rename: permission denied (Permission denied)");
  // A failure on an open handle shows its path in braces, and the empty description leaves no
  // parentheses behind.
  IoFailure handle{std::nullopt, "/tmp/f", "hPutBuf", IoKind::ResourceExhausted, ""};
  EXPECT_EQ(describeIoFailure(handle), "{handle: /tmp/f}: hPutBuf: resource exhausted");
  EXPECT_EQ(ioKindOfErrno(EEXIST), IoKind::AlreadyExists);
  EXPECT_EQ(ioKindOfErrno(ENOSPC), IoKind::ResourceExhausted);
  // A number with no known meaning falls back to OtherError.
  EXPECT_EQ(ioKindOfErrno(12345), IoKind::OtherError);
}

} // namespace
} // namespace llm
