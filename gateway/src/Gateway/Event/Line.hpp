#pragma once

// The history line: one compact JSON object per event, "v" 1, the kind's word under
// "event", the time under "at" and the event's own keys, every object's keys in byte order.
// Writing it, reading it back with the exact order of checks and messages, and reading the
// bytes of a whole history. Pure: the file itself is Gateway.Log's.

#include "Gateway/Event.hpp"
#include "Json.hpp"
#include "Json/Read.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway {

inline constexpr std::int64_t lineFormatVersion = 1;

// Nothing when the value may be read as a line of this format (a value that is no object
// passes, for the event reader to refuse); otherwise "a line with no format version",
// "a line in format 2.0, which a newer gateway wrote" or "a line in a format this gateway
// does not know". Versions compare as exact decimals: 1, 1.0 and 1e0 pass.
std::expected<void, std::string> checkLineFormat(const llm::Json &value);

// ---- Writing ----------------------------------------------------------------------------

using LinePairs = std::vector<std::pair<std::string_view, llm::Json>>;

// ("v", 1), ("event", the kind's word), ("at", the time) and the own pairs, made into one
// object; a later pair of the same key wins.
llm::Json eventEnvelope(Kind kind, const UtcTime &at, LinePairs own);

llm::Json eventToJson(const Event &event);

// The line's bytes, with no line end.
std::string encodeEvent(const Event &event);
void appendEncodedEvent(std::string &out, const Event &event);

// The lines of the events, each followed by one line feed: the bytes a history holds.
std::string encodeLines(const std::vector<Event> &events);

// A text of an event left where it is, in the lines encoded from it: it belongs in the lines'
// bytes at `at`, before the byte there (its quotes are in the bytes). It holds no line feed.
struct BorrowedText {
  std::size_t at = 0;
  std::string_view text;
  bool operator==(const BorrowedText &) const = default;
};

// Lines whose largest texts are not copied: `bytes` with each borrowed text in its place, in
// the order of their places. Good for as long as the events they were encoded from are: a
// vector of events may be moved meanwhile, not copied over or let go.
struct EncodedLines {
  std::string bytes;
  std::vector<BorrowedText> borrowed;

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return bytes.empty() && borrowed.empty(); }
  void clear() noexcept;
  // Every byte, in order.
  [[nodiscard]] std::string whole() const;
  // `more` behind these; left as they were when it throws (out of memory).
  void append(const EncodedLines &more);
};

// A text from this size on that needs no escape is borrowed by encodeLinesBorrowing; a line
// borrows no more than `mostBorrowed` of them, and copies the rest.
inline constexpr std::size_t borrowedTextBytes = std::size_t{1} << 20;
inline constexpr std::size_t mostBorrowed = 16;

// encodeLines' lines, a large question's texts borrowed from the events.
EncodedLines encodeLinesBorrowing(const std::vector<Event> &events);

// The array of the line objects, in order (the log reply puts it under "events").
llm::Json eventsToJson(const std::vector<Event> &events);

// ---- Reading ----------------------------------------------------------------------------

// The version gate, the object, "event", "at", the kind, then the event's own keys in its
// reading order; keys that the event does not read are ignored. The first failure is the
// result, at its place.
llm::JsonResult<Event> parseEvent(const llm::JsonCursor &value);
// An array of lines; a failing element at its index.
llm::JsonResult<std::vector<Event>> parseEvents(const llm::JsonCursor &value);

// ---- The bytes of a history -------------------------------------------------------------

// The bytes up to and including the last line feed, and the unfinished line after it; views
// into `bytes`.
std::pair<std::string_view, std::string_view> splitAtLastNewline(std::string_view bytes);

// What a reader of lines wants of the texts of the conversations that questions were judged
// with. `Skipped`: the texts of a conversation not put to the person (a judgement other than
// "asked", which the fold passes over) are checked exactly as strictly, and left empty, with no
// copy made; those of one put to the person, which the fold keeps, are read all the same.
enum class LineTexts { Kept, Skipped };

// One non-empty line (without its line feed), the `number`-th of its history: its event, or
// path + ", line " + number + ": " + the problem, as `readLog` words it.
std::expected<Event, std::string> decodeLogLine(std::string_view path, std::size_t number,
                                                std::string_view line,
                                                LineTexts texts = LineTexts::Kept);

// One line object at the front of `bytes` (white space before it passed over) that may nest
// `levels` deep, itself counted, as where it stands in a larger document: the event parseEvent
// reads from the value the parser makes of it, and the count of bytes read; nothing where
// either refuses. Its texts are read straight from the bytes, once.
std::optional<std::pair<Event, std::size_t>> takeEvent(std::string_view bytes, std::size_t levels);
// The same object's event written as appendEncodedEvent writes it, at the end of `out`: the count
// of bytes read; nothing where it does not read (`out` then holds bytes of no meaning after what
// it held). The texts of a question's conversation go from the bytes to the line, no event
// holding them.
std::optional<std::size_t> appendLineAt(std::string &out, std::string_view bytes,
                                        std::size_t levels);

// The site of a line's event (what eventOrigin gives of its event), made out from its top-level
// keys alone, the values before them passed over undecoded: for a line read or written before.
// Nothing wherever that is unsure (a kind whose site lies deeper, a key not in its usual form, a
// line that does not read): the line is then decoded.
std::optional<std::optional<Origin>> lineOrigin(std::string_view line);

// Every non-empty line as an event, in order; the first line that cannot be read gives
// path + ", line " + its number among the non-empty lines + ": " + the JSON reader's syntax
// message, or "Error in $" + place + ": " + message, or "Trailing garbage".
std::expected<std::vector<Event>, std::string> readLog(std::string_view path,
                                                       std::string_view bytes);

} // namespace gateway
