/*
 * Puts yes-or-no questions and writes output whole or tells why it could not. askYesNo runs
 * askYesNoOn on the standard streams, which leaves the verdict to answerMeansYes; whatever is not
 * a plain yes counts as no.
 */
#include "Gateway/Cli/Console.hpp"

#include "Support/Text.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <istream>
#include <ostream>
#include <string>

namespace gateway::cli {

bool askYesNoOn(std::istream &in, std::ostream &out, const std::string &question) {
  out << question << "[y/N] ";
  out.flush();
  // An empty line gets past this test, reads as an empty word and so means no.
  if (in.peek() == std::char_traits<char>::eof())
    return false;
  std::string line;
  std::getline(in, line);
  return answerMeansYes(line);
}

bool askYesNo(const std::string &question) { return askYesNoOn(std::cin, std::cout, question); }

bool answerMeansYes(std::string_view line) {
  const std::string_view word = llm::trim(line);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  std::string folded;
  for (const char c : word)
    folded += lower(c);
  return folded == "y" || folded == "yes";
}

std::string problemLine(std::string_view problem) { return std::string(llm::trimEnd(problem)); }

std::expected<void, std::string> writeWhole(std::ostream &out, std::string_view text) {
  if (out.fail())
    return std::unexpected(std::string("Could not write the output to standard output."));
  // Cleared first, so that an errno left by earlier work is not told as this write's; EIO stands
  // in when the failure sets none.
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out.fail())
    return {};
  // The stream keeps no error of its own: the failed write's errno is the one to tell.
  const int err = errno != 0 ? errno : EIO;
  return std::unexpected(
      "Could not write the output to standard output: " + std::string(std::strerror(err)) + ".");
}

} // namespace gateway::cli
