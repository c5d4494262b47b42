#pragma once

// One run of an external program as a value: what to start, with which arguments, input and
// working folder, and how the run ended. Nothing here runs anything.

#include "Support/Show.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace llm {

// A file written just before a run and passed to the program by its path. Its name is one
// path segment: `stagedFile` is the only way to make one.
class StagedFile {
public:
  const std::string &stagedName() const { return name_; }
  const std::string &stagedContents() const { return contents_; }

  bool operator==(const StagedFile &) const = default;

private:
  StagedFile(std::string name, std::string contents)
      : name_(std::move(name)), contents_(std::move(contents)) {}
  friend std::optional<StagedFile> stagedFile(std::string name, std::string contents);

  std::string name_;
  std::string contents_;
};

// Nothing when the name is empty, "." or "..", or holds "/", "\" or NUL.
std::optional<StagedFile> stagedFile(std::string name, std::string contents);

inline const std::string &stagedName(const StagedFile &f) { return f.stagedName(); }
inline const std::string &stagedContents(const StagedFile &f) { return f.stagedContents(); }

// An argument passed as it stands.
struct ArgumentText {
  std::string text;
  bool operator==(const ArgumentText &) const = default;
};
MV_SHOW_CONSTRUCTOR(ArgumentText, (text))

// The prefix followed directly by the path at which the carrier wrote the file.
struct ArgumentStagedPath {
  std::string prefix;
  StagedFile file;
  bool operator==(const ArgumentStagedPath &) const = default;
};
MV_SHOW_CONSTRUCTOR(ArgumentStagedPath, (prefix, file))

using ProgramArgument = std::variant<ArgumentText, ArgumentStagedPath>;

struct Invocation {
  std::string invProgram;
  std::vector<ProgramArgument> invArguments;
  std::string invStdin;
  std::string invCwd; // "." for the gateway's own folder
  bool operator==(const Invocation &) const = default;
};
MV_SHOW_RECORD(Invocation, (invProgram, invArguments, invStdin, invCwd))

std::vector<ProgramArgument> textArguments(const std::vector<std::string> &texts);
std::vector<StagedFile> stagedFilesOf(const std::vector<ProgramArgument> &arguments);
std::vector<StagedFile> invocationStagedFiles(const Invocation &invocation);

// The argument's text without touching the file system: a staged file counts by its bare name.
std::string argumentText(const ProgramArgument &argument);
std::vector<std::string> invocationArgumentTexts(const Invocation &invocation);

// A program that ran and ended by itself, whatever its exit status.
struct ProgramOutput {
  std::int64_t outExit;
  std::string outStdout;
  std::string outStderr;
  bool operator==(const ProgramOutput &) const = default;
};
MV_SHOW_RECORD(ProgramOutput, (outExit, outStdout, outStderr))

// The program could not be run; the text names the program and the reason.
struct CouldNotStart {
  std::string message;
  bool operator==(const CouldNotStart &) const = default;
};
MV_SHOW_CONSTRUCTOR(CouldNotStart, (message))

// The run's time limit, in whole seconds, ran out.
struct TimedOut {
  std::int64_t seconds;
  bool operator==(const TimedOut &) const = default;
};
MV_SHOW_CONSTRUCTOR(TimedOut, (seconds))

using ProgramError = std::variant<CouldNotStart, TimedOut>;

// The sentence for a person.
std::string describeProgramError(const ProgramError &error);

void showsPrec(std::string &out, int d, const StagedFile &file);
void PrintTo(const StagedFile &file, std::ostream *os);
void PrintTo(const ProgramArgument &argument, std::ostream *os);
void PrintTo(const ProgramError &error, std::ostream *os);

} // namespace llm
