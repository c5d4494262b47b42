/*
 * Builds and inspects descriptions of program runs without starting any. File names are checked
 * once, when a staged file is made, so the functions that take arguments apart rely on them being
 * single path segments. The rest lists staged files, renders arguments as text and words errors
 * for people.
 */
#include "Program.hpp"

#include "Support/Overloaded.hpp"

namespace llm {

// The length 3 given with the forbidden characters matters: without it the view would end at the
// NUL, and a name holding that byte would pass.
std::optional<StagedFile> stagedFile(std::string name, std::string contents) {
  if (name.empty() || name == "." || name == "..")
    return std::nullopt;
  // None of these bytes occurs inside a multi-byte UTF-8 sequence, so a byte scan is exact.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  // The constructor is private and open to this friend function, so the object is made here and
  // moved into the optional, which could not construct it in place.
  return StagedFile(std::move(name), std::move(contents));
}

std::vector<ProgramArgument> textArguments(const std::vector<std::string> &texts) {
  std::vector<ProgramArgument> out;
  out.reserve(texts.size());
  for (const auto &t : texts)
    out.emplace_back(ArgumentText{t});
  return out;
}

// Files come in argument order and repeats are kept, so a file staged by two arguments is listed
// twice.
std::vector<StagedFile> stagedFilesOf(const std::vector<ProgramArgument> &arguments) {
  std::vector<StagedFile> out;
  for (const auto &a : arguments)
    if (const auto *staged = std::get_if<ArgumentStagedPath>(&a))
      out.push_back(staged->file);
  return out;
}

std::vector<StagedFile> invocationStagedFiles(const Invocation &invocation) {
  return stagedFilesOf(invocation.invArguments);
}

// A prefix "--in=" with a file named "a.json" gives "--in=a.json", not the path the program
// receives when it runs.
std::string argumentText(const ProgramArgument &argument) {
  return std::visit(
      overloaded{[](const ArgumentText &a) { return a.text; },
                 [](const ArgumentStagedPath &a) { return a.prefix + a.file.stagedName(); }},
      argument);
}

std::vector<std::string> invocationArgumentTexts(const Invocation &invocation) {
  std::vector<std::string> out;
  out.reserve(invocation.invArguments.size());
  for (const auto &a : invocation.invArguments)
    out.push_back(argumentText(a));
  return out;
}

// A start failure's message passes unchanged; a limit of 30 gives "No response within 30 seconds."
std::string describeProgramError(const ProgramError &error) {
  return std::visit(overloaded{[](const CouldNotStart &e) { return e.message; },
                               [](const TimedOut &e) {
                                 return "No response within " + std::to_string(e.seconds) +
                                        " seconds.";
                               }},
                    error);
}

// Written by hand through the accessors, since the fields are private.
void showsPrec(std::string &out, int d, const StagedFile &file) {
  showConstructor(out, d, "StagedFile", file.stagedName(), file.stagedContents());
}

void PrintTo(const StagedFile &file, std::ostream *os) { printShown(os, show(file)); }
void PrintTo(const ProgramArgument &argument, std::ostream *os) { printShown(os, show(argument)); }
void PrintTo(const ProgramError &error, std::ostream *os) { printShown(os, show(error)); }

} // namespace llm
