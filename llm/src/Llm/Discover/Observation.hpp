#pragma once

// What one look at a probe saw: a server's answer, a program's run, whether a credential
// resolved. Facts only; judging them is the evaluation's.

#include "Support/Show.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace llm {

// The server answered with a status, whatever it was. The models are there when the answer
// read as a listing of models (possibly an empty one) and absent when it did not.
struct Responded {
  std::int64_t status = 0;
  std::optional<std::vector<std::string>> models;
  bool operator==(const Responded &) const = default;
};
MV_SHOW_CONSTRUCTOR(Responded, (status, models))

// No answer came back; the reason names the kind of failure, never its message.
struct Unanswered {
  std::string reason;
  bool operator==(const Unanswered &) const = default;
};
MV_SHOW_CONSTRUCTOR(Unanswered, (reason))

using ServerAnswer = std::variant<Responded, Unanswered>;

// The program ended: its exit code and the start of what it printed (standard output, then
// standard error).
struct Ran {
  std::int64_t exit = 0;
  std::string output;
  bool operator==(const Ran &) const = default;
};
MV_SHOW_CONSTRUCTOR(Ran, (exit, output))

// The program could not be run or did not end in time.
struct Missing {
  bool operator==(const Missing &) const = default;
};
MV_SHOW_CONSTRUCTOR(Missing, ())

using ProgramRun = std::variant<Ran, Missing>;

// Absent fields were not looked at; `seenCredential` false means the credential did not
// resolve (and the server was then not asked).
struct Observation {
  std::optional<ServerAnswer> seenAnswer;
  std::optional<ProgramRun> seenProgram;
  std::optional<bool> seenCredential;
  bool operator==(const Observation &) const = default;
};
MV_SHOW_RECORD(Observation, (seenAnswer, seenProgram, seenCredential))

inline const Observation nothingSeen{};

} // namespace llm
