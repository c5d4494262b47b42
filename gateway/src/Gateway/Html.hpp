#pragma once

// The one HTML writer of the gateway's pages. Markup is written as one run of UTF-8 bytes with
// nothing between tags, attributes in the order given, every text and attribute value escaped.
// Tag names, attribute names and raw content can only be literals of the program's source
// (`Literal`), so no text from outside can reach the page unescaped.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway::html {

// A text fixed in the program's source: a tag or attribute name, or a constant style sheet.
// Made only at compile time, so a runtime text cannot become one.
class Literal {
public:
  consteval Literal(const char *text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }
  constexpr std::size_t size() const { return text_.size(); }

private:
  std::string_view text_;
};

// An attribute whose value lives elsewhere, for attributes written on the spot.
struct AttrRef {
  Literal name;
  std::string_view value;
};

// An attribute that holds its value, for lists kept and shared (a page's form attributes).
struct Attribute {
  Literal name;
  std::string value;
  bool operator==(const Attribute &other) const {
    return name.text() == other.name.text() && value == other.value;
  }
};
using Attributes = std::vector<Attribute>;

// Appends the escaped form of a UTF-8 text: & < > " ' as character references (the apostrophe
// as &#39;), tab, line feed and carriage return kept, the other characters below U+0020 and
// U+007F left out, everything else copied byte for byte.
void escapeInto(std::string &out, std::string_view text);
std::string escaped(std::string_view text);

class Writer {
public:
  Writer() { out_.reserve(4096); }

  // "<!DOCTYPE HTML>"
  void doctype();

  // A start tag; also the whole of a void element (input, meta), which has no end tag.
  void open(Literal tag);
  void open(Literal tag, std::initializer_list<AttrRef> attributes);
  void open(Literal tag, const Attributes &attributes);
  void close(Literal tag);

  // Escaped text.
  void text(std::string_view text);
  // Content written as it stands: only literals, such as a constant style sheet.
  void raw(Literal content);

  // An element without attributes holding one escaped text.
  void textElement(Literal tag, std::string_view content) {
    open(tag);
    text(content);
    close(tag);
  }

  // An element whose children `body` writes.
  template <class F> void element(Literal tag, F &&body) {
    open(tag);
    std::forward<F>(body)();
    close(tag);
  }
  template <class F>
  void element(Literal tag, std::initializer_list<AttrRef> attributes, F &&body) {
    open(tag, attributes);
    std::forward<F>(body)();
    close(tag);
  }
  template <class F> void element(Literal tag, const Attributes &attributes, F &&body) {
    open(tag, attributes);
    std::forward<F>(body)();
    close(tag);
  }

  const std::string &bytes() const { return out_; }
  std::string take() { return std::move(out_); }

private:
  void attribute(Literal name, std::string_view value);

  std::string out_;
};

} // namespace gateway::html
