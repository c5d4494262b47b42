// The parser: a document's bytes read into a value in one pass, with the fixed failure
// sentences, and a single string literal read the same way. The value types are Json/Value's;
// the byte classes it shares with the string check and the writers are in Json/Chars.hpp.

#include "Json/Parse.hpp"

#include "Support/PerThread.hpp"
#include "Support/Quote.hpp"
#include "Json/Chars.hpp"
#include "Json/Detail.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace llm {

using namespace jsonchars;

namespace {

// The rest of the input as the messages show it: at most 30 bytes, each as the character of
// that code, quoted.
std::string showBeginning(std::string_view rest) {
  rest = rest.substr(0, 30);
  std::string out = "\"";
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto b = static_cast<unsigned char>(rest[i]);
    if (b == '"')
      out += "\\\"";
    else
      appendCharEscape(out, b);
    if (i + 1 < rest.size() && escapeNeedsBreak(b, static_cast<unsigned char>(rest[i + 1])))
      out += "\\&";
  }
  out.push_back('"');
  return out;
}

std::string showChar(unsigned char b) {
  std::string out = "'";
  if (b == '\'')
    out += "\\'";
  else
    appendCharEscape(out, b);
  out.push_back('\'');
  return out;
}

// What is wrong with an escape that does not decode, `at` its backslash, the escape shown as it
// was written: its letter, or its hexadecimal digits as far as they go within the string.
std::string escapeProblem(const char *at, const char *end) {
  constexpr std::string_view inString = " while parsing string literal";
  std::size_t length = 2;
  if (at[1] == 'u') {
    char32_t cp = 0;
    if (readHex4(reinterpret_cast<const unsigned char *>(at) + 2,
                 reinterpret_cast<const unsigned char *>(end), cp) &&
        cp >= 0xD800 && cp <= 0xDFFF)
      return "Unpaired surrogate " + showBeginning(std::string_view(at, 6)) + std::string(inString);
    while (length < 6 && at + length < end && at[length] != '"' && at[length] != '\\')
      ++length;
  }
  return "Invalid escape " + showBeginning(std::string_view(at, length)) + std::string(inString);
}

// Where the text of a string with escapes or bytes from 0x80 up is decoded; the thread keeps
// it, so that its room is made once rather than for every string.
std::string &decodeScratch() {
  struct Scratch {
    std::string text;
  };
  Scratch *scratch = llm::PerThread<Scratch>::get();
  if (!scratch)
    throw std::bad_alloc();
  return scratch->text;
}

// Set while the scratch holds a long string's text that a reader was given a view of: the reader
// lets it go once done with the view (`releaseJsonScratch`), so that an idle thread keeps none.
thread_local bool longTextKept = false;

class Parser {
public:
  Parser(std::string_view bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), scratch_(decodeScratch()) {}
  Parser(const Parser &) = delete;
  Parser &operator=(const Parser &) = delete;
  ~Parser() {
    // A very large document leaves no very large buffer behind; a string's text read alone,
    // which may lie in it, stays until its reader is done with it.
    if (scratch_.size() > (std::size_t{1} << 20)) {
      if (keepScratch_)
        longTextKept = true;
      else
        std::string().swap(scratch_);
    }
  }

  bool parse(Json &out) { return value(out); }
  // A string's text from after its opening quote, as a value's or a key's is read; the buffer
  // that may hold it stays, whatever its size, until the next document is parsed.
  bool stringText(std::string_view &text) {
    keepScratch_ = true;
    return readString(text);
  }
  std::string_view rest() const { return std::string_view(p_, end_ - p_); }
  std::string takeError() { return std::move(error_); }

private:
  const char *p_;
  const char *end_;
  std::size_t depth_ = 0;
  std::string error_;
  std::string &scratch_;
  bool keepScratch_ = false;

  [[gnu::cold, gnu::noinline]] bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool failEnd(std::string_view expecting) {
    return fail("Unexpected end-of-input, expecting " + std::string(expecting));
  }
  [[gnu::cold, gnu::noinline]] bool failAt(std::string_view expecting) {
    return fail("Unexpected " + showBeginning(rest()) + ", expecting " + std::string(expecting));
  }

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_))
      ++p_;
  }

  // White space, then one value.
  bool value(Json &out) {
    skipSpace();
    if (p_ == end_)
      return failEnd("JSON value");
    return token(out);
  }

  template <std::size_t N> bool literal(const char (&word)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n)
      return false;
    for (std::size_t i = 0; i < n; ++i)
      if (p_[i] != word[i])
        return false;
    p_ += n;
    return true;
  }

  // One value that starts at the current byte.
  bool token(Json &out) {
    switch (*p_) {
    case '{':
      ++p_;
      return object(out);
    case '[':
      ++p_;
      return array(out);
    case '"':
      ++p_;
      return string(out);
    case 'n':
      if (literal("null"))
        return true; // `out` is null already
      break;
    case 't':
      if (literal("true")) {
        JsonAccess::become<bool>(out, true);
        return true;
      }
      break;
    case 'f':
      if (literal("false")) {
        JsonAccess::become<bool>(out, false);
        return true;
      }
      break;
    default:
      if (*p_ == '-' || isDigit(*p_))
        return number(out);
      break;
    }
    return failAt("JSON value");
  }

  bool enter() {
    if (++depth_ > jsonMaxDepth)
      return fail("Nesting deeper than " + std::to_string(jsonMaxDepth) + " levels");
    return true;
  }

  bool array(Json &out) {
    if (!enter())
      return false;
    JsonArray &items = JsonAccess::become<JsonArray>(out);
    skipSpace();
    if (p_ == end_)
      return failEnd("JSON value or ]");
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    // Most arrays are short: one allocation for up to four elements.
    items.reserve(4);
    items.emplace_back();
    if (!token(items.back()))
      return false;
    for (;;) {
      skipSpace();
      if (p_ == end_)
        return failEnd(", or ]");
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',')
        return failAt(", or ]");
      ++p_;
      items.emplace_back();
      if (!value(items.back()))
        return false;
    }
  }

  bool object(Json &out) {
    if (!enter())
      return false;
    JsonObject &members = JsonAccess::become<JsonObject>(out);
    skipSpace();
    if (p_ == end_)
      return failEnd("record key literal or }");
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    if (*p_ != '"')
      return failAt("record key literal or }");
    for (;;) {
      ++p_; // the key's opening quote
      std::string_view key;
      if (!readString(key))
        return false;
      skipSpace();
      if (p_ == end_)
        return failEnd(":");
      if (*p_ != ':')
        return failAt(":");
      ++p_;
      // The first of several members with one name counts. The hint makes keys that come
      // in order, as the writer puts them, cheap to insert.
      const std::size_t before = members.size();
      const auto it = members.emplace_hint(members.end(), std::piecewise_construct,
                                           std::forward_as_tuple(key), std::tuple<>());
      if (members.size() == before) {
        Json dropped;
        if (!value(dropped))
          return false;
      } else if (!value(it->second)) {
        return false;
      }
      skipSpace();
      if (p_ == end_)
        return failEnd(", or }");
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',')
        return failAt(", or }");
      ++p_;
      skipSpace();
      if (p_ == end_)
        return failEnd("key literal");
      if (*p_ != '"')
        return failAt("key literal");
    }
  }

  [[gnu::cold, gnu::noinline]] bool failStringEnd() {
    return fail("Unexpected end-of-input while parsing string literal");
  }

  // After the opening quote: the string's text, and the parser past its closing quote. The
  // text is a view of the input when it holds no escape and no byte from 0x80 up, and
  // otherwise of the scratch buffer, where it is decoded in the same pass (valid until the
  // next string).
  bool readString(std::string_view &text) {
    const char *const end = end_;
    const char *const start = p_;
    const char *const p = plainRunEnd(start, end);
    if (p == end)
      return failStringEnd();
    if (*p == '"') {
      text = std::string_view(start, static_cast<std::size_t>(p - start));
      p_ = p + 1;
      return true;
    }
    return decodeString(start, p, text);
  }

  // The rest of a string from its first byte that needs a look, decoded into the scratch
  // buffer: runs without escapes are copied eight bytes at a time, whatever they hold, and
  // the string's bytes from 0x80 up are checked afterwards, all in one run.
  bool decodeString(const char *start, const char *p, std::string_view &text) {
    const char *const end = end_;
    const std::size_t room = 2 * static_cast<std::size_t>(p - start) + 64;
    if (scratch_.size() < room)
      scratch_.resize(room);
    char *d = scratch_.data();
    char *limit = d + scratch_.size();
    // At least `n` bytes of room after `d`.
    const auto ensure = [&](std::size_t n) {
      if (static_cast<std::size_t>(limit - d) >= n)
        return;
      const auto used = static_cast<std::size_t>(d - scratch_.data());
      scratch_.resize(std::max(2 * scratch_.size(), used + n + 64));
      d = scratch_.data() + used;
      limit = scratch_.data() + scratch_.size();
    };
    std::memcpy(d, start, static_cast<std::size_t>(p - start));
    d += p - start;
    // The high bits of the bytes copied (and of a few after them): whether any needs a check.
    std::uint64_t high = 0;
    for (;;) {
      for (;;) {
#if defined(__SSE2__)
        if (end - p >= 16) {
          ensure(16);
          const __m128i v = load16(p);
          store16(d, v);
          high |= highMask16(v);
          const unsigned m = escapeMask16(v);
          if (m == 0) {
            p += 16;
            d += 16;
            continue;
          }
          const std::size_t k = firstSet(m);
          p += k;
          d += k;
          break;
        }
        if (p < end && wideTail(p)) {
          ensure(16);
          const auto left = static_cast<std::size_t>(end - p);
          const __m128i v = load16(p);
          store16(d, v);
          high |= highMask16(v) & firstBytes(left);
          const unsigned m = escapeMask16(v) & firstBytes(left);
          const std::size_t k = m != 0 ? firstSet(m) : left;
          p += k;
          d += k;
          break;
        }
#endif
        if (end - p >= 8) {
          ensure(8);
          const std::uint64_t w = load8(p);
          std::memcpy(d, &w, 8);
          high |= w & highs;
          const std::uint64_t m = escapeBytes(w);
          if (m == 0) {
            p += 8;
            d += 8;
            continue;
          }
          const std::size_t k = firstFlagged(m);
          p += k;
          d += k;
        } else {
          ensure(8);
          while (p < end && escapes[static_cast<unsigned char>(*p)] == 0) {
            high |= static_cast<unsigned char>(*p) & 0x80;
            *d++ = *p++;
          }
        }
        break;
      }
      if (p == end)
        return failStringEnd();
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"')
        break;
      if (c == '\\') {
        if (end - p < 2)
          return failStringEnd();
        ensure(4);
        if (!decodeEscape(p, d))
          return decodeFailed(p, p + 2); // the escaped byte, whatever it is, is passed over
        continue;
      }
      p_ = p;
      return fail("Unexpected control character while parsing string literal");
    }
    // Escapes are ASCII and give whole sequences, so the text is well-formed exactly when the
    // raw bytes are.
    if (high != 0)
      if (!wellFormed(start, p))
        return fail("Cannot decode input: Json.decodeString: Invalid UTF-8 stream");
    text = std::string_view(scratch_.data(), static_cast<std::size_t>(d - scratch_.data()));
    p_ = p + 1;
    return true;
  }

  // Whether the bytes are well-formed UTF-8: ASCII eight bytes at a time, runs of multi-byte
  // sequences one after another.
  static bool wellFormed(const char *p, const char *end) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    const auto *const uend = reinterpret_cast<const unsigned char *>(end);
    while (u < uend) {
      if (uend - u >= 8) {
        std::uint64_t w;
        std::memcpy(&w, u, 8);
        if ((w & highs) == 0) {
          u += 8;
          continue;
        }
        u += firstFlagged(w & highs);
      } else if (*u < 0x80) {
        ++u;
        continue;
      }
      do {
        const std::size_t len = utf8Length(u, uend);
        if (len == 0)
          return false;
        u += len;
      } while (u < uend && *u >= 0x80);
    }
    return true;
  }

  // The escape at `p` (a backslash and at least one byte) written to `d`; both advance.
  bool decodeEscape(const char *&p, char *&d) {
    const auto *u = reinterpret_cast<const unsigned char *>(p) + 1;
    auto *out = reinterpret_cast<unsigned char *>(d);
    if (!decodeEscapeAt(u, reinterpret_cast<const unsigned char *>(end_), out))
      return false;
    p = reinterpret_cast<const char *>(u);
    d = reinterpret_cast<char *>(out);
    return true;
  }

  // A string whose escape at `escape` does not decode: the failure of its syntax when the rest
  // of it has one (the end of the input, a control character), else what is wrong with the
  // escape.
  [[gnu::cold, gnu::noinline]] bool decodeFailed(const char *escape, const char *p) {
    const char *const end = end_;
    for (;;) {
      while (p < end && escapes[static_cast<unsigned char>(*p)] == 0)
        ++p;
      if (p == end)
        return failStringEnd();
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"')
        break;
      if (c == '\\') {
        if (end - p < 2)
          return failStringEnd();
        p += 2;
      } else {
        p_ = p;
        return fail("Unexpected control character while parsing string literal");
      }
    }
    return fail(escapeProblem(escape, end));
  }

  bool string(Json &out) {
    std::string_view text;
    if (!readString(text))
      return false;
    JsonAccess::become<std::string>(out, text);
    return true;
  }

  [[gnu::cold, gnu::noinline]] bool failNumberEnd() {
    return fail("Unexpected end-of-input while parsing number literal");
  }
  [[gnu::cold, gnu::noinline]] bool failNumberAt() {
    return fail("Unexpected " + showChar(static_cast<unsigned char>(*p_)) +
                " while parsing number literal");
  }

  bool digitsAfter(std::string_view &run) {
    if (p_ == end_)
      return failNumberEnd();
    if (!isDigit(*p_))
      return failNumberAt();
    const char *start = p_;
    while (p_ < end_ && isDigit(*p_))
      ++p_;
    run = std::string_view(start, p_ - start);
    return true;
  }

  bool number(Json &out) {
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_)
      return failNumberEnd();
    std::string_view whole, fraction;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && isDigit(*p_))
        return fail("Number literal with leading zero");
      whole = "0";
    } else if (isDigit(*p_)) {
      if (!digitsAfter(whole))
        return false;
    } else {
      return failNumberAt();
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digitsAfter(fraction))
        return false;
    }
    std::int64_t exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negativeExponent = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
        negativeExponent = *p_ == '-';
        ++p_;
      }
      std::string_view run;
      if (!digitsAfter(run))
        return false;
      for (char c : run) {
        const int d = c - '0';
        if (exponent > (literalExponentCap - d) / 10) {
          exponent = literalExponentCap;
          break;
        }
        exponent = exponent * 10 + d;
      }
      if (negativeExponent)
        exponent = -exponent;
    }
    JsonAccess::fill(JsonAccess::become<JsonNumber>(out), negative, whole, fraction, exponent);
    return true;
  }
};

} // namespace

std::optional<JsonNumber> JsonNumber::fromLiteral(std::string_view text) {
  if (text.empty() || !(text.front() == '-' || isDigit(text.front())))
    return std::nullopt;
  Parser parser(text);
  Json value;
  if (!parser.parse(value) || !parser.rest().empty() || !value.isNumber())
    return std::nullopt;
  return *value.asNumber();
}

std::expected<Json, JsonSyntaxError> parseJsonPrefix(std::string_view bytes,
                                                     std::string_view *rest) {
  Parser parser(bytes);
  Json value;
  if (!parser.parse(value))
    return std::unexpected(JsonSyntaxError{parser.takeError()});
  if (rest)
    *rest = parser.rest();
  return value;
}

std::optional<std::size_t> scanJsonString(std::string_view bytes, std::string_view &text) {
  // A plain text is read as the parser reads it, without one.
  const char *const start = bytes.data();
  const char *const end = start + bytes.size();
  if (const char *p = plainRunEnd(start, end); p != end && *p == '"') {
    text = std::string_view(start, static_cast<std::size_t>(p - start));
    return static_cast<std::size_t>(p - start) + 1;
  }
  Parser parser(bytes);
  if (!parser.stringText(text))
    return std::nullopt;
  return bytes.size() - parser.rest().size();
}

void releaseJsonScratch() {
  if (!longTextKept)
    return;
  std::string().swap(decodeScratch());
  longTextKept = false;
}

std::expected<Json, JsonSyntaxError> parseJson(std::string_view bytes) {
  std::string_view rest;
  auto value = parseJsonPrefix(bytes, &rest);
  if (value && !isJsonWhiteSpaceOnly(rest))
    return std::unexpected(JsonSyntaxError{"Trailing garbage"});
  return value;
}

bool isJsonWhiteSpaceOnly(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), isSpace);
}

} // namespace llm
