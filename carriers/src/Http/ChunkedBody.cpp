/*
 * Decodes a chunked body through a state machine that can stop and resume at any byte, since what
 * it needs between calls lives in the object's fields. read() picks a handler by state: size
 * lines, the break after data and trailers go byte by byte, while chunk data is handed back as a
 * view into the caller's own bytes. Because read() returns after each piece of data, the caller
 * calls again with what is left. A fault is final: later reads use nothing.
 */
#include "Http/ChunkedBody.hpp"

#include "Support/Ascii.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace llm {
namespace {

// A control character other than a tab: no field or extension holds one.
bool control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

} // namespace

// Gives false so that a handler can record the fault and refuse the byte in one return.
bool ChunkedBody::fail(Fault fault) {
  fault_ = fault;
  state_ = State::Failed;
  return false;
}

bool ChunkedBody::sizeByte(char b) {
  if (b == '\n') {
    if (digits_ == 0 || (!rules_.lenient && state_ != State::SizeEnd))
      return fail(Fault::SizeLine);
    state_ = size_ == 0 ? State::TrailerStart : State::Data;
    return true;
  }
  // A CR is the line break's alone.
  if (state_ == State::SizeEnd)
    return fail(Fault::SizeLine);
  if (b == '\r') {
    if (digits_ == 0)
      return fail(Fault::SizeLine);
    state_ = State::SizeEnd;
    return true;
  }
  if (++lineLength_ > rules_.lineBytes)
    return fail(Fault::SizeLine);
  if (state_ == State::Digits && ascii::hexValue(b) >= 0) {
    // A size past what a length can be is refused; one past the room as soon as it is.
    if (digits_ == 16)
      return fail(Fault::SizeLine);
    ++digits_;
    // Sixteen hex digits fit in 64 bits, so this cannot wrap before the check below:
    // 7fffffffffffffff passes, 8000000000000000 is refused. Leading zeros count as digits too.
    size_ = size_ * 16 + static_cast<std::uint64_t>(ascii::hexValue(b));
    if (size_ > largest)
      return fail(Fault::SizeLine);
    if (room_ && size_ > *room_)
      return fail(Fault::TooLarge);
    return true;
  }
  if (state_ == State::Extension)
    return rules_.lenient || !control(b) || fail(Fault::SizeLine);
  if (digits_ == 0)
    return fail(Fault::SizeLine);
  if (b == ';') {
    state_ = State::Extension;
    return true;
  }
  if (rules_.lenient && (b == ' ' || b == '\t')) {
    state_ = State::Blank;
    return true;
  }
  // A hex digit after a blank ends here as well: "5 5" is refused, not read as 55.
  return fail(Fault::SizeLine);
}

bool ChunkedBody::dataEndByte(char b) {
  if (state_ == State::DataEnd && b == '\r') {
    state_ = State::DataEndLf;
    return true;
  }
  if (b != '\n' || (state_ == State::DataEnd && !rules_.lenient))
    return fail(Fault::DataEnd);
  state_ = State::Digits;
  size_ = 0;
  digits_ = lineLength_ = 0;
  return true;
}

bool ChunkedBody::trailerByte(char b) {
  // Counted over the whole section, line breaks included, and not reset between lines. read() has
  // checked that there is a limit before it is dereferenced here.
  if (++trailerLength_ > *rules_.trailerBytes)
    return fail(Fault::Trailer);
  switch (state_) {
  case State::TrailerStart:
  case State::TrailerName:
    if (b == '\r' && state_ == State::TrailerStart) {
      lastLine_ = true;
      state_ = State::TrailerEnd;
    } else if (b == '\n' && state_ == State::TrailerStart && rules_.lenient) {
      state_ = State::Done;
    } else if (b == ':' && state_ == State::TrailerName) {
      state_ = State::TrailerValue;
    } else if (ascii::isTokenChar(b)) {
      state_ = State::TrailerName;
    } else {
      // A colon or a blank at a line's start is no token character, so an empty name or a folded
      // line is refused.
      return fail(Fault::Trailer);
    }
    return true;
  case State::TrailerValue:
    if (b == '\r') {
      lastLine_ = false;
      state_ = State::TrailerEnd;
    } else if (b == '\n' && rules_.lenient) {
      state_ = State::TrailerStart;
    } else if (control(b)) {
      return fail(Fault::Trailer);
    }
    return true;
  default: // TrailerEnd
    if (b != '\n')
      return fail(Fault::Trailer);
    state_ = lastLine_ ? State::Done : State::TrailerStart;
    return true;
  }
}

ChunkedBody::Read ChunkedBody::read(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (state_) {
    case State::Digits:
    case State::Blank:
    case State::Extension:
    case State::SizeEnd:
      // The byte at fault is not counted as used.
      if (!sizeByte(bytes[i++]))
        return {i - 1, {}};
      break;
    case State::Data: {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(size_, static_cast<std::uint64_t>(bytes.size() - i)));
      // A chunk of 10 with 4 bytes at hand gives those 4 and leaves 6 in size_, so the next read
      // goes on in Data.
      size_ -= n;
      if (size_ == 0)
        state_ = State::DataEnd;
      return {i + n, bytes.substr(i, n)};
    }
    case State::DataEnd:
    case State::DataEndLf:
      if (!dataEndByte(bytes[i++]))
        return {i - 1, {}};
      break;
    case State::TrailerStart:
    case State::TrailerName:
    case State::TrailerValue:
    case State::TrailerEnd:
      if (!rules_.trailerBytes)
        return {i, {}};
      if (!trailerByte(bytes[i++]))
        return {i - 1, {}};
      break;
    case State::Done:
    case State::Failed:
      return {i, {}};
    }
  }
  return {i, {}};
}

} // namespace llm
