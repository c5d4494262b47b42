/*
 * Turns a credential reference into a key by reading an environment variable, running a command or
 * reading a file. resolveCredential, resolveSecret and resolveSecretWithin are layers over one
 * another, and the last picks the source. Each source trims what it finds and treats a blank
 * result as a failure, told in a sentence that names the variable, program or path. Nothing found
 * is kept between calls, so a changed variable or file shows at the next one.
 */
#include "Llm/Credential.hpp"

#include "Llm/Cli.hpp"
#include "Program.hpp"
#include "Program/Process.hpp"
#include "Support/IoFailure.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace llm {

namespace {

constexpr std::int64_t commandSeconds = 30;
constexpr std::size_t stderrQuoteLength = 200;

std::optional<std::string> homeFolder() {
  if (const char *home = std::getenv("HOME"); home && *home)
    return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  // getpwuid_r returns 0 with found left null when the user has no entry, so both are checked. The
  // entry's strings point into buffer, so the folder is copied out before buffer goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

// The explicit length of 2 in the search below keeps the NUL in the set; a plain literal would end
// before it.
[[nodiscard]] std::expected<Secret, std::string> fromEnv(const std::string &name) {
  // No variable's name holds "=" or a NUL; the lookup would match another variable (or the
  // tail of one's value) instead.
  const char *value = name.find_first_of(std::string_view("=\0", 2)) == std::string::npos
                          ? std::getenv(name.c_str())
                          : nullptr;
  if (value == nullptr)
    return std::unexpected(name + " is not set");
  const std::string_view key = trim(value);
  if (key.empty())
    return std::unexpected(name + " is empty");
  return Secret(std::string(key));
}

// The words of a command line, split at runs of white space; no quoting of any kind.
std::vector<std::string> commandWords(std::string_view line) {
  // For " a  bc" the words are "a" (from 1 up to 2) and "bc" (from 4 to the end). Quote marks are
  // ordinary characters: sh -c "x y" makes four words, the last two being "x and y".
  std::vector<std::string> words;
  std::size_t pos = 0, start = 0;
  bool inWord = false;
  while (pos < line.size()) {
    // utf8::next moves pos past the character, so its start is noted first: a word ends where the
    // space begins.
    const std::size_t at = pos;
    const bool space = isWhiteSpace(utf8::next(line, pos));
    if (space && inWord)
      words.emplace_back(line.substr(start, at - start));
    if (!space && !inWord)
      start = at;
    inWord = !space;
  }
  // A line that does not end in white space leaves its last word open.
  if (inWord)
    words.emplace_back(line.substr(start));
  return words;
}

[[nodiscard]] std::expected<Secret, std::string> fromCommand(std::chrono::microseconds limit,
                                                             const std::string &line) {
  const auto words = commandWords(line);
  if (words.empty())
    return std::unexpected(std::string("the credential command is empty"));
  const std::string &program = words.front();
  const Invocation invocation{
      program, textArguments(std::vector<std::string>(words.begin() + 1, words.end())), "", "."};
  const auto run = programFailure(runInvocationWithin(limit, commandSeconds, invocation));
  // The runner's own sentence: it names the program, or the time waited.
  if (!run)
    return std::unexpected(run.error().errorMessage);

  // The status is checked before the output, so what a failing command printed is not taken for a
  // key.
  if (run->outExit != 0) {
    std::string sentence = program + " failed with status " + std::to_string(run->outExit);
    // Trimmed before the first line is cut out, so that leading blank lines do not leave the quote
    // empty.
    const std::string_view err = trim(run->outStderr);
    if (!err.empty()) {
      const std::string_view firstLine = err.substr(0, err.find('\n'));
      sentence += ": ";
      sentence += takeCodePoints(firstLine, stderrQuoteLength);
    }
    return std::unexpected(sentence);
  }
  const std::string_view key = trim(run->outStdout);
  if (key.empty())
    return std::unexpected(program + " printed nothing");
  return Secret(std::string(key));
}

[[nodiscard]] std::expected<std::string, IoFailure> readWholeFile(const std::string &path) {
  // The system would read the file named by the part before the NUL.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(IoFailure{path, std::nullopt, "open", IoKind::InvalidArgument,
                                     "the path holds a NUL character"});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(ioFailureFromErrno(errno, "open", path));
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close may change errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(ioFailureFromErrno(err, "read", path));
    }
  }
  ::close(fd);
  // Checked on the whole content, not on each read, since a character may be split between two
  // buffers.
  if (!utf8::valid(content))
    return std::unexpected(
        IoFailure{path, std::nullopt, "read", IoKind::InvalidArgument, "not valid UTF-8"});
  return content;
}

} // namespace

std::optional<std::string> expandHomePath(const std::string &path) {
  if (path != "~" && !path.starts_with("~/"))
    return path;
  auto home = homeFolder();
  if (!home)
    return std::nullopt;
  // "~/keys/a" leaves "keys/a". "~" is one character long, and substr(2) on it would throw; the
  // minimum makes it substr(1), which is empty.
  const std::string rest = path.substr(std::min<std::size_t>(2, path.size()));
  if (rest.empty())
    return home;
  // The platform's join: one separator between, and an absolute rest stands alone.
  return (std::filesystem::path(*home) / rest).string();
}

// Takes the path literally: a "~" must have been expanded by the caller, as resolveSecretWithin
// does.
std::expected<Secret, std::string> readCredentialFile(const std::string &path) {
  const auto content = readWholeFile(path);
  if (!content)
    return std::unexpected(path + " cannot be read: " + describeIoFailure(content.error()));
  const std::string_view key = trim(*content);
  if (key.empty())
    return std::unexpected(path + " is empty");
  return Secret(std::string(key));
}

std::expected<Secret, std::string> resolveSecret(const CredentialRef &ref) {
  return resolveSecretWithin(std::chrono::seconds(commandSeconds), ref);
}

std::expected<Secret, std::string> resolveSecretWithin(std::chrono::microseconds commandLimit,
                                                       const CredentialRef &ref) {
  // The limit bears on the command alone; the variable and the file are read without one.
  return std::visit(overloaded{
                        [](const FromEnv &r) { return fromEnv(r.name); },
                        [&](const FromCommand &r) { return fromCommand(commandLimit, r.command); },
                        [](const FromFile &r) -> std::expected<Secret, std::string> {
                          // When the home folder is unknown the sentence names the path as the
                          // reference has it; later failures name the expanded one.
                          const auto path = expandHomePath(r.path);
                          if (!path)
                            return std::unexpected(r.path +
                                                   " cannot be read: the home folder is unknown");
                          return readCredentialFile(*path);
                        },
                    },
                    ref);
}

std::expected<Secret, LlmError> resolveCredential(const CredentialRef &ref) {
  auto secret = resolveSecret(ref);
  // Whatever the source and the reason, a failure becomes the same NoCredential kind; just the
  // sentence tells them apart.
  if (!secret)
    return std::unexpected(LlmError{NoCredential{}, std::move(secret.error())});
  return std::move(*secret);
}

} // namespace llm
