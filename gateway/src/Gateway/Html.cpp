/*
 * Builds a page by appending to one string. Text and attribute values pass through the same
 * escaping routine, while tag names and raw content are appended as they are, which their
 * compile-time type permits. Open and close keep no record of each other, so callers using them
 * directly must pair them.
 */
#include "Gateway/Html.hpp"

namespace gateway::html {

void escapeInto(std::string &out, std::string_view text) {
  // Runs of bytes that need nothing are copied whole.
  std::size_t start = 0;
  // Appends the pending run up to `end`; the loop moves `start` past the replaced byte afterwards.
  auto flush = [&](std::size_t end) { out.append(text.data() + start, end - start); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view replacement;
    switch (c) {
    case '&':
      replacement = "&amp;";
      break;
    case '<':
      replacement = "&lt;";
      break;
    case '>':
      replacement = "&gt;";
      break;
    case '"':
      replacement = "&quot;";
      break;
    case '\'':
      replacement = "&#39;";
      break;
    case '\t':
    case '\n':
    case '\r':
      continue;
    default:
      // Bytes from 0x80 up pass here, so multi-byte UTF-8 sequences stay whole; the unsigned cast
      // above is needed for that.
      if (c >= 0x20 && c != 0x7f)
        continue;
      break; // left out
    }
    // With an empty replacement the byte just vanishes between two runs.
    flush(i);
    out += replacement;
    start = i + 1;
  }
  flush(text.size());
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escapeInto(out, text);
  return out;
}

void Writer::doctype() { out_ += "<!DOCTYPE HTML>"; }

void Writer::attribute(Literal name, std::string_view value) {
  out_ += ' ';
  out_ += name.text();
  out_ += "=\"";
  escapeInto(out_, value);
  out_ += '"';
}

void Writer::open(Literal tag) {
  out_ += '<';
  out_ += tag.text();
  out_ += '>';
}

void Writer::open(Literal tag, std::initializer_list<AttrRef> attributes) {
  out_ += '<';
  out_ += tag.text();
  for (const auto &a : attributes)
    attribute(a.name, a.value);
  out_ += '>';
}

void Writer::open(Literal tag, const Attributes &attributes) {
  out_ += '<';
  out_ += tag.text();
  for (const auto &a : attributes)
    attribute(a.name, a.value);
  out_ += '>';
}

void Writer::close(Literal tag) {
  out_ += "</";
  out_ += tag.text();
  out_ += '>';
}

void Writer::text(std::string_view text) { escapeInto(out_, text); }

void Writer::raw(Literal content) { out_ += content.text(); }

} // namespace gateway::html
