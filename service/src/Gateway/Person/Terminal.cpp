#include "Gateway/Person/Terminal.hpp"

#include "Gateway/Person/Console.hpp"
#include "Gateway/Person/Lines.hpp"
#include "Support/Try.hpp"

#include <cerrno>
#include <mutex>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace gateway::person {

namespace {

// Standard input read through one buffer of our own, so the test whether input waits sees
// what a read has already taken in as well as what the system holds.
struct ConsoleInput {
  std::mutex lock;
  std::string buffer;
};

ConsoleInput &consoleInput() {
  static ConsoleInput input;
  return input;
}

// One read into the buffer; 0 at the end of input.
std::expected<std::size_t, llm::IoFailure> fill(ConsoleInput &input) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n >= 0) {
      input.buffer.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      llm::IoFailure failure = llm::ioFailureFromErrno(errno, "read");
      failure.ioHandle = "<stdin>";
      return std::unexpected(std::move(failure));
    }
  }
}

std::expected<std::optional<std::string>, llm::IoFailure> takeLine(ConsoleInput &input) {
  for (;;) {
    if (const auto end = input.buffer.find('\n'); end != std::string::npos) {
      std::string line = input.buffer.substr(0, end);
      input.buffer.erase(0, end + 1);
      return line;
    }
    MV_TRY(n, fill(input));
    if (*n == 0) {
      if (input.buffer.empty())
        return std::nullopt;
      return std::exchange(input.buffer, std::string());
    }
  }
}

bool inputWaiting(const ConsoleInput &input) {
  if (!input.buffer.empty())
    return true;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int r;
  do
    r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  // A failed test, a hang-up or an error counts as nothing waiting.
  return r > 0 && (p.revents & POLLIN) != 0;
}

} // namespace

std::expected<std::optional<std::string>, llm::IoFailure> readAnswerLine() {
  ConsoleInput &input = consoleInput();
  const std::lock_guard guard(input.lock);
  return takeLine(input);
}

std::expected<void, llm::IoFailure> discardPendingLines() {
  ConsoleInput &input = consoleInput();
  const std::lock_guard guard(input.lock);
  while (inputWaiting(input)) {
    MV_TRY(line, takeLine(input));
    if (!*line)
      break;
  }
  return {};
}

namespace {

// The terminal's width, where standard output is one that tells it.
std::size_t terminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return usualColumns;
}

} // namespace

PersonChannel consoleChannel() {
  return lineChannel([](const std::string &text) { return writeStandardOutput(text + "\n"); },
                     readAnswerLine, discardPendingLines, terminalColumns);
}

std::optional<PersonChannel> terminalChannel() {
  if (::isatty(STDIN_FILENO) != 1)
    return std::nullopt;
  return consoleChannel();
}

} // namespace gateway::person
