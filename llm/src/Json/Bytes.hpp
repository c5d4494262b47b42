#pragma once

// A walk over a JSON document's bytes for readers that take a common document straight from
// them, without a value for the whole: each step reads what the parser would read, the same
// way, or says false, and the document is then read the whole way by the readers that give
// every failure its sentence.

#include "Json.hpp"

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace llm {

class JsonBytes {
public:
  explicit JsonBytes(std::string_view bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  // The texts read are copied out by now: a long one leaves no buffer behind on the thread.
  ~JsonBytes() { releaseJsonScratch(); }
  JsonBytes(const JsonBytes &) = delete;
  JsonBytes &operator=(const JsonBytes &) = delete;

protected:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      ++p_;
  }
  // Only white space is left.
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  // White space, then the byte `c`.
  bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c)
      return false;
    ++p_;
    return true;
  }

  // White space, then the literal null.
  bool null() {
    skipSpace();
    if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0)
      return false;
    p_ += 4;
    return true;
  }

  // White space, then a string: its text, valid until the next string is read.
  bool string(std::string_view &text);

  // White space, then a string checked as the parser reads it but not decoded: its body between
  // the quotes, a view of the document, and whether that holds an escape (without one, it is the
  // text itself).
  bool checkedString(std::string_view &body, bool &escaped);

  // White space, then whether the next byte is `c`; nothing is taken.
  bool next(char c) {
    skipSpace();
    return p_ < end_ && *p_ == c;
  }

  // A string's text into `out`.
  bool text(std::string &out) {
    std::string_view read;
    if (!string(read))
      return false;
    out.assign(read);
    return true;
  }

  // Null or a string; the string's text into `out` when there is one to keep it.
  bool optionalText(std::optional<std::string> *out) {
    if (null())
      return true;
    std::string_view read;
    if (!string(read))
      return false;
    if (out)
      out->emplace(read);
    return true;
  }

  // Any value, as the parser makes it, where it may nest `levels` deep (the parser's bound on
  // nesting counts from the top of the document).
  bool value(Json &out, std::size_t levels);
  // Any value, read as above and dropped; a string by the string reader alone.
  bool skip(std::size_t levels) {
    skipSpace();
    if (p_ < end_ && *p_ == '"') {
      std::string_view dropped;
      return string(dropped);
    }
    Json dropped;
    return value(dropped, levels);
  }

  // The items of an object or an array whose opening byte is taken, up to `close`, each read
  // by `item`, with commas between them.
  template <class F> bool items(char close, const F &item) {
    skipSpace();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!item())
        return false;
      skipSpace();
      if (p_ == end_)
        return false;
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',')
        return false;
      ++p_;
    }
  }

  // The members of an object whose "{" is taken, each key (its decoded text) given to `member`
  // with the walk at its value. `member` looks at the key before it reads anything more.
  template <class F> bool members(const F &member) {
    return items('}', [&] {
      std::string_view key;
      return string(key) && take(':') && member(key);
    });
  }

  // Compared in line: the names are constants.
  static bool named(std::string_view text, std::string_view name) {
    return text.size() == name.size() && std::memcmp(text.data(), name.data(), name.size()) == 0;
  }
  // True the first time only: a member read twice is left to the whole way.
  static bool once(bool &seen) { return !std::exchange(seen, true); }

  // The bytes not read yet.
  std::string_view rest() const { return {p_, static_cast<std::size_t>(end_ - p_)}; }
  // Passes over the first `n` of them, read by another reader.
  void passOver(std::size_t n) { p_ += n; }

private:
  const char *p_;
  const char *end_;
};

} // namespace llm
