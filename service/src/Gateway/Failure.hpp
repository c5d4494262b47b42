#pragma once

// What the gateway's own threads do with a failure that ends them: it is told on standard
// error as one whole line, so that the lines of several threads never interleave, and the
// thread ends without taking the program with it.

#include <exception>
#include <string>
#include <string_view>

namespace gateway {

// The message of the exception being handled; call it only inside a catch.
std::string currentFailure();

// Writes the line and a line end on standard error in one piece, then flushes.
void reportLine(std::string_view line);

// Runs the action; whatever escapes it is told as "<what>: <failure>" and goes no further.
// Gives whether the action ended without a failure.
template <class Action> bool runReported(std::string_view what, Action &&action) noexcept {
  try {
    std::forward<Action>(action)();
    return true;
  } catch (...) {
    try {
      reportLine(std::string(what) + ": " + currentFailure());
    } catch (...) {
    }
    return false;
  }
}

} // namespace gateway
