#pragma once

// A site's identity: the web origin of the pages that ask, read from outside text, written in
// JSON, and the name of the working folder its command-line backends run in.

#include "Json.hpp"
#include "Json/Read.hpp"

#include <compare>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace gateway {

// scheme://host[:port], trimmed and lower-cased, with no path. Made only by `parseOrigin`.
// Ordered by its text, byte by byte, which for UTF-8 is code-point order. A text too long to be
// held in place is shared by the origin's copies (a question's origin goes into each of its
// commands and events, which pass between threads): a copy counts, it does not allocate. The
// text never changes.
class Origin {
public:
  const std::string &text() const { return long_ ? *long_ : short_; }

  // Copied, never emptied by a move: the text is always there.
  Origin(const Origin &) = default;
  Origin &operator=(const Origin &) = default;

  bool operator==(const Origin &other) const {
    return (long_ && long_ == other.long_) || text() == other.text();
  }
  std::strong_ordering operator<=>(const Origin &other) const { return text() <=> other.text(); }

private:
  explicit Origin(std::string text) {
    if (text.size() <= std::string().capacity()) // the room of an empty string, in place
      short_ = std::move(text);
    else
      long_ = std::make_shared<const std::string>(std::move(text));
  }
  friend std::expected<Origin, std::string> parseOrigin(std::string_view input);

  std::string short_; // a text that fits in place
  std::shared_ptr<const std::string> long_;
};

// The origin, or the sentence "Not an origin: " + the quoted input + "; " + reason + ".".
[[nodiscard]] std::expected<Origin, std::string> parseOrigin(std::string_view input);

// "Origin \"http://localhost:3000\"", in parentheses at level 11 and above.
std::string showOrigin(int level, const Origin &origin);
void showsPrec(std::string &out, int level, const Origin &origin);
void PrintTo(const Origin &origin, std::ostream *os);

// The JSON string of the origin's text, and its reader.
llm::Json originToJson(const Origin &origin);
[[nodiscard]] llm::JsonResult<Origin> parseOriginValue(const llm::JsonCursor &value);

// Where a command-line backend works: a site's own folder, or the one shared by screening.
struct SitePlace {
  Origin origin;
  bool operator==(const SitePlace &) const = default;
};
struct ScreeningPlace {
  bool operator==(const ScreeningPlace &) const = default;
};
using Workplace = std::variant<SitePlace, ScreeningPlace>;

// One path component: "screening", or "origin-" + the escaped origin. A name that would pass
// 255 bytes keeps a prefix of the escaped origin and ends in a hash of the whole origin, so it
// stays one component, made of the same characters, and distinct per origin.
std::string workplaceFolder(const Workplace &place);

// ASCII letters, digits, "-" and "." as they are; every other code point as "_" + its
// lower-case hexadecimal + "_".
std::string escapeOrigin(std::string_view text);
std::string escapeOrigin(const Origin &origin);

} // namespace gateway
