// The writers: the compact form (history lines, bodies), the indented form of the configuration
// file, the debugging text form and the tests' output. Reading is Json/Parse.cpp's.

#include "Json/Write.hpp"

#include "Support/Quote.hpp"
#include "Json/Chars.hpp"
#include "Json/Detail.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

namespace llm {

using namespace jsonchars;

namespace {

// An output buffer over the caller's string: room is made in large steps and the string is
// cut to what was written when the buffer goes, so that single bytes cost no checks of
// their own.
class Out {
public:
  explicit Out(std::string &s) : s_(s), start_(s.size()), used_(s.size()) {}
  Out(const Out &) = delete;
  Out &operator=(const Out &) = delete;
  // Cut to what was written, never past the string's size: no growth to make room for.
  ~Out() { s_.erase(used_); }

  [[gnu::always_inline]] void reserve(std::size_t n) {
    if (s_.size() - used_ < n) [[unlikely]]
      grow(n);
  }
  char *cursor() { return s_.data() + used_; }
  void advanceTo(char *p) { used_ = static_cast<std::size_t>(p - s_.data()); }
  [[gnu::always_inline]] void put(char c) {
    reserve(1);
    s_.data()[used_++] = c;
  }
  [[gnu::always_inline]] void put(std::string_view text) {
    reserve(text.size());
    std::memcpy(s_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  void fill(std::size_t n, char c) {
    reserve(n);
    std::memset(s_.data() + used_, c, n);
    used_ += n;
  }

private:
  std::string &s_;
  std::size_t start_, used_;

  // Room the string already holds is taken first, so that a short value appended to a
  // reserved string moves nothing. Otherwise at least doubles what this buffer has written;
  // the string's own growth keeps its reallocations rare when many values are appended one
  // after another. The new room is left as it is (never read before it is written).
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t size =
        used_ + n <= s_.capacity() ? s_.capacity() : used_ + std::max(n + 256, used_ - start_);
    s_.resize_and_overwrite(size, [](char *, std::size_t size) { return size; });
  }
};

void putString(Out &o, std::string_view text) {
  const char *p = text.data();
  const char *const end = p + text.size();
  // Room for the text unescaped, both quotes and sixteen bytes written whole past its end;
  // each escape makes more room.
  o.reserve(text.size() + 2 + 16);
  char *d = o.cursor();
  *d++ = '"';
  for (;;) {
    // Sixteen or eight bytes at a time, the last few as one word too: a short text is
    // written in one step.
    const auto left = static_cast<std::size_t>(end - p);
    std::size_t k; // the bytes before the first that needs an escape
#if defined(__SSE2__)
    if (left >= 16) {
      const __m128i v = load16(p);
      store16(d, v);
      const unsigned m = escapeMask16(v);
      if (m == 0) {
        p += 16;
        d += 16;
        continue;
      }
      k = firstSet(m);
    } else if (left > 0 && wideTail(p)) {
      const __m128i v = load16(p);
      store16(d, v);
      const unsigned m = escapeMask16(v) & firstBytes(left);
      if (m == 0) {
        p = end;
        d += left;
        break;
      }
      k = firstSet(m);
    } else
#endif
    {
      std::uint64_t w, m;
      std::size_t n;
      if (left >= 8) {
        w = load8(p);
        m = escapeBytes(w);
        n = 8;
      } else {
        if (left == 0)
          break;
        w = 0;
        std::memcpy(&w, p, left);
        m = escapeBytes(w) & ((std::uint64_t{1} << (8 * left)) - 1);
        n = left;
      }
      std::memcpy(d, &w, 8);
      if (m == 0) {
        p += n;
        d += n;
        continue;
      }
      k = firstFlagged(m);
    }
    p += k;
    d += k;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = escapes[c];
    o.advanceTo(d);
    o.reserve(6 + static_cast<std::size_t>(end - p) + 1 + 16);
    d = o.cursor();
    *d++ = '\\';
    if (e == 'u') {
      *d++ = 'u';
      *d++ = '0';
      *d++ = '0';
      *d++ = ascii::lowerHexDigit(c >> 4);
      *d++ = ascii::lowerHexDigit(c);
    } else {
      *d++ = e;
    }
  }
  *d++ = '"';
  o.advanceTo(d);
}

void putNumber(Out &o, const JsonNumber &n, bool indented) {
  // Most numbers are small whole ones.
  if (n.exponent() == 0 && n.digits().size() < 20) {
    if (n.negative())
      o.put('-');
    o.put(n.digits());
    return;
  }
  std::string text;
  const auto size = static_cast<std::int64_t>(n.digits().size()) + n.exponent();
  // The indented writer writes whole numbers above 10^19 in magnitude in the printed form.
  const bool huge = size > 20 || (size == 20 && n.digits() != "1");
  if (indented && n.isWhole() && huge && n.exponent() <= readableExponentCap)
    n.appendPrinted(text);
  else
    n.appendWritten(text);
  o.put(text);
}

void writeCompact(Out &o, const Json &value) {
  switch (value.type()) {
  case JsonType::Null:
    o.put("null");
    break;
  case JsonType::Bool:
    o.put(*value.asBool() ? std::string_view("true") : std::string_view("false"));
    break;
  case JsonType::Number:
    putNumber(o, *value.asNumber(), false);
    break;
  case JsonType::String:
    putString(o, *value.asString());
    break;
  case JsonType::Array: {
    o.put('[');
    bool first = true;
    for (const Json &item : *value.asArray()) {
      if (!first)
        o.put(',');
      first = false;
      writeCompact(o, item);
    }
    o.put(']');
    break;
  }
  case JsonType::Object: {
    o.put('{');
    bool first = true;
    for (const auto &[key, member] : *value.asObject()) {
      if (!first)
        o.put(',');
      first = false;
      putString(o, key);
      o.put(':');
      writeCompact(o, member);
    }
    o.put('}');
    break;
  }
  }
}

class IndentedWriter {
public:
  IndentedWriter(Out &out, std::span<const std::string_view> keyOrder)
      : out_(out), keyOrder_(keyOrder) {}

  void write(const Json &value, std::size_t level) {
    switch (value.type()) {
    case JsonType::Array: {
      const JsonArray &items = *value.asArray();
      if (items.empty()) {
        out_.put("[]");
        return;
      }
      out_.put("[\n");
      for (std::size_t i = 0; i < items.size(); ++i) {
        indent(level + 1);
        write(items[i], level + 1);
        out_.put(i + 1 < items.size() ? std::string_view(",\n") : std::string_view("\n"));
      }
      indent(level);
      out_.put(']');
      return;
    }
    case JsonType::Object: {
      const JsonObject &members = *value.asObject();
      if (members.empty()) {
        out_.put("{}");
        return;
      }
      // The map holds code-point order; a stable sort by rank puts the listed keys first,
      // in list order, and keeps the others in code-point order after them.
      std::vector<std::pair<std::size_t, const JsonObject::value_type *>> ordered;
      ordered.reserve(members.size());
      for (const auto &member : members)
        ordered.emplace_back(rank(member.first), &member);
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](const auto &a, const auto &b) { return a.first < b.first; });
      out_.put("{\n");
      for (std::size_t i = 0; i < ordered.size(); ++i) {
        indent(level + 1);
        putString(out_, ordered[i].second->first);
        out_.put(": ");
        write(ordered[i].second->second, level + 1);
        out_.put(i + 1 < ordered.size() ? std::string_view(",\n") : std::string_view("\n"));
      }
      indent(level);
      out_.put('}');
      return;
    }
    case JsonType::Number:
      putNumber(out_, *value.asNumber(), true);
      return;
    default:
      writeCompact(out_, value);
      return;
    }
  }

private:
  Out &out_;
  std::span<const std::string_view> keyOrder_;

  std::size_t rank(std::string_view key) const {
    const auto it = std::find(keyOrder_.begin(), keyOrder_.end(), key);
    return static_cast<std::size_t>(it - keyOrder_.begin());
  }
  void indent(std::size_t level) { out_.fill(2 * level, ' '); }
};

} // namespace

void writeJsonString(std::string &out, std::string_view text) {
  Out o(out);
  putString(o, text);
}

void writeJson(std::string &out, const Json &value) {
  Out o(out);
  writeCompact(o, value);
}

std::string writeJson(const Json &value) {
  std::string out;
  writeJson(out, value);
  return out;
}

std::string writeJsonIndented(const Json &value, std::span<const std::string_view> keyOrder) {
  std::string out;
  {
    Out o(out);
    IndentedWriter(o, keyOrder).write(value, 0);
    o.put('\n');
  }
  return out;
}

namespace {

void showNumber(std::string &out, const JsonNumber &n) {
  if (n.negative())
    out += '-';
  out += n.digits();
  if (n.exponent() != 0) {
    out += 'e';
    out += std::to_string(n.exponent());
  }
}

} // namespace

void showJson(std::string &out, const Json &json) {
  std::visit(
      [&](const auto &v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, JsonNumber>) {
          showNumber(out, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out += quotedText(v);
        } else if constexpr (std::is_same_v<V, JsonArray>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
              out += ',';
            showJson(out, v[i]);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto &[key, member] : v) {
            if (!first)
              out += ',';
            first = false;
            out += quotedText(key);
            out += ':';
            showJson(out, member);
          }
          out += '}';
        }
      },
      json.value());
}

void PrintTo(const Json &value, std::ostream *os) { *os << writeJson(value); }

void PrintTo(const JsonNumber &value, std::ostream *os) { *os << value.written(); }

} // namespace llm
