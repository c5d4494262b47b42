/*
 * The constructor parses the whole text in one pass into a flat vector, where elements refer to
 * each other by index and a parent always comes before its children. During the pass a stack of
 * open elements decides the parent of each new element and the owner of each piece of text. An
 * empty run holds the place of a child among its parent's text, which lets the text be put
 * together again in document order. After construction the queries only read the vector.
 */
#pragma once

// Reads the DOM that chromium serialises (--dump-dom) back into elements, so a test can ask
// which elements a page made, with which attributes, and what text they hold. The serialiser's
// output is regular: attribute values always in double quotes, text and values escaped, the
// content of style and script raw.

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway::testing {

struct DomElement {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;
  // An index into the Dom's elements; -1 means that no element was open around this one, and the
  // climb in inside() stops there.
  int parent = -1;
  std::vector<int> children;     // elements
  // An empty string here is not text but the place of the next child.
  std::vector<std::string> runs; // own text, in order

  // An attribute written without a value gives an empty string, while a missing one gives nullopt.
  std::optional<std::string> attribute(std::string_view name) const {
    for (const auto &[n, v] : attributes)
      if (n == name)
        return v;
    return std::nullopt;
  }
};

class Dom {
public:
  // Tags, attributes and text are copied out, so the html need not outlive this call.
  explicit Dom(std::string_view html) { parse(html); }

  const std::vector<DomElement> &elements() const { return elements_; }
  // There is no range check: the index must come from all(), inside() or an element's links, and
  // the -1 of a parent link must be tested for first.
  const DomElement &at(int i) const { return elements_[static_cast<std::size_t>(i)]; }

  // Every element with this tag, in document order.
  std::vector<int> all(std::string_view tag) const {
    std::vector<int> found;
    for (std::size_t i = 0; i < elements_.size(); ++i)
      if (elements_[i].tag == tag)
        found.push_back(static_cast<int>(i));
    return found;
  }

  // The elements inside `root` (at any depth) with this tag and, when given, this name.
  std::vector<int> inside(int root, std::string_view tag,
                          std::optional<std::string_view> name = std::nullopt) const {
    std::vector<int> found;
    for (int i : all(tag)) {
      // An element without a name attribute gives nullopt, which differs from every name asked
      // for, the empty one included.
      if (name && at(i).attribute("name") != std::string(*name))
        continue;
      // The climb starts at the parent, so root itself is never among the results.
      for (int p = at(i).parent; p != -1; p = at(p).parent)
        if (p == root) {
          found.push_back(i);
          break;
        }
    }
    return found;
  }

  // All text inside the element, in document order.
  std::string text(int i) const {
    std::string out;
    collect(i, out);
    return out;
  }

private:
  // Text runs and child elements interleave; a run is kept before the child that follows it.
  void collect(int i, std::string &out) const {
    const DomElement &e = at(i);
    std::size_t child = 0;
    for (const auto &run : e.runs) {
      // For <p>a<b>c</b>d</p> the runs of p are "a", "" and "d": the empty one calls for the text
      // of b, and the result is "acd".
      if (run.empty() && child < e.children.size()) {
        collect(e.children[child++], out);
        continue;
      }
      out += run;
    }
  }

  // Decodes each reference once: "&amp;lt;" becomes "&lt;" and is not read again.
  static std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '&') {
        out += s[i];
        continue;
      }
      const auto semi = s.find(';', i);
      const std::string_view ref =
          semi == std::string_view::npos ? "" : s.substr(i + 1, semi - i - 1);
      if (ref == "amp")
        out += '&';
      else if (ref == "lt")
        out += '<';
      else if (ref == "gt")
        out += '>';
      else if (ref == "quot")
        out += '"';
      else if (ref == "#39")
        out += '\'';
      else if (ref == "nbsp")
        out += "\u00a0";
      else {
        // For an unknown reference, or an ampersand with no semicolon after it, only the ampersand
        // is taken here. The characters after it follow as plain text, so "&copy;" stays as
        // written.
        out += '&';
        continue;
      }
      // Left on the semicolon, which the loop's own step then passes.
      i = semi;
    }
    return out;
  }

  // These elements have no end tag. If parse() left them open, whatever follows would become their
  // child.
  static bool isVoid(std::string_view tag) {
    for (std::string_view v : {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
                               "meta", "source", "track", "wbr"})
      if (tag == v)
        return true;
    return false;
  }

  // Empty text must be dropped, because collect() would take it for the place of a child. Text
  // outside every element has no owner and is dropped too.
  void addText(int current, std::string text) {
    if (current < 0 || text.empty())
      return;
    elements_[static_cast<std::size_t>(current)].runs.push_back(std::move(text));
  }

  void parse(std::string_view html) {
    std::vector<int> open;
    std::size_t i = 0;
    const auto current = [&] { return open.empty() ? -1 : open.back(); };
    while (i < html.size()) {
      if (html[i] != '<') {
        // When no tag follows, next is npos and substr cuts the oversized count down to the end of
        // the input.
        const auto next = html.find('<', i);
        addText(current(), unescape(html.substr(i, next - i)));
        i = next == std::string_view::npos ? html.size() : next;
        continue;
      }
      // Tested before the plain "<!" below, which a comment also starts with: a comment may hold a
      // '>' and ends only at "-->".
      if (html.substr(i, 4) == "<!--") {
        const auto end = html.find("-->", i);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      if (html.substr(i, 2) == "<!") {
        i = html.find('>', i) + 1;
        continue;
      }
      if (html.substr(i, 2) == "</") {
        const auto end = html.find('>', i);
        const std::string tag(html.substr(i + 2, end - i - 2));
        // Closes everything opened inside the matching element along with it, so "</ul>" also
        // closes an li left open. An end tag that matches nothing open empties the stack.
        while (!open.empty()) {
          const bool match = at(open.back()).tag == tag;
          open.pop_back();
          if (match)
            break;
        }
        i = end + 1;
        continue;
      }
      // A start tag.
      std::size_t j = i + 1;
      while (j < html.size() &&
             (std::isalnum(static_cast<unsigned char>(html[j])) || html[j] == '-'))
        ++j;
      DomElement e;
      e.tag = std::string(html.substr(i + 1, j - i - 1));
      while (j < html.size() && html[j] != '>') {
        if (html[j] == ' ') {
          ++j;
          continue;
        }
        std::size_t k = j;
        while (k < html.size() && html[k] != '=' && html[k] != ' ' && html[k] != '>')
          ++k;
        std::string name(html.substr(j, k - j));
        std::string value;
        // Going straight to the closing quote lets a value hold spaces, '=' and '>' without ending
        // the attribute or the tag.
        if (k < html.size() && html[k] == '=' && k + 1 < html.size() && html[k + 1] == '"') {
          const auto close = html.find('"', k + 2);
          value = unescape(html.substr(k + 2, close - k - 2));
          k = close + 1;
        }
        e.attributes.emplace_back(std::move(name), std::move(value));
        j = k;
      }
      i = j + 1;
      e.parent = current();
      const int index = static_cast<int>(elements_.size());
      if (e.parent >= 0) {
        // This reference is valid only until the push_back below, which may move the vector's
        // storage, so the parent is updated first.
        auto &parent = elements_[static_cast<std::size_t>(e.parent)];
        parent.children.push_back(index);
        parent.runs.emplace_back(); // marks where the child stands among the runs
      }
      // Kept because e is moved from on the next line and the name is still needed.
      const std::string tag = e.tag;
      elements_.push_back(std::move(e));
      // The content is taken whole up to the end tag, so a '<' in it starts no element and
      // references stay undecoded. The end tag is passed here too, so the element never goes on
      // the stack.
      if (tag == "style" || tag == "script") {
        const std::string closeTag = "</" + tag + ">";
        const auto end = html.find(closeTag, i);
        addText(index, std::string(html.substr(i, end - i)));
        i = end == std::string_view::npos ? html.size() : end + closeTag.size();
        continue;
      }
      if (!isVoid(tag))
        open.push_back(index);
    }
  }

  std::vector<DomElement> elements_;
};

} // namespace gateway::testing
