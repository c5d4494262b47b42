#include "Gateway/Cli.hpp"
#include "Llm/Req.hpp"
#include "Posix/Exhausted.hpp"
#include "Posix/MemoryRoom.hpp"
#include "Posix/ThreadStack.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

// Says that memory ran out, named by the process's own limit that binds; the look and the write
// allocate nothing.
void sayOutOfMemory() noexcept {
  const auto own = llm::processLimitNow();
  const std::string_view said =
      own && own->limit == llm::MemoryLimit::Data
          ? "The program ran out of memory: its data limit (ulimit -d) is too small for it, so "
            "allow it more.\n"
          : "The program ran out of memory. If its address space is limited (ulimit -v), allow "
            "it more.\n";
  (void)!::write(STDERR_FILENO, said.data(), said.size());
}

// Before main there is nothing to catch a std::bad_alloc, nor room for the exception itself: the
// program would end by a signal. Until main starts, memory that runs out ends it with its
// sentence instead.
[[noreturn]] void outOfMemoryBeforeMain() {
  sayOutOfMemory();
  ::_exit(1);
}

// Set ahead of every other initialisation of the program's own.
struct UntilMain {
  UntilMain() { std::set_new_handler(&outOfMemoryBeforeMain); }
};
__attribute__((init_priority(101))) const UntilMain untilMain;

} // namespace

int main(int argc, char **argv) {
  // From here on, memory that runs out fails what met it.
  std::set_new_handler(nullptr);
  // A write to a closed pipe or socket must fail as a value, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past the file-size limit: the history's append then fails and is undone,
  // instead of the signal ending the gateway with a half-written line.
  std::signal(SIGXFSZ, SIG_IGN);
  // Every thread's stack sized to its work, not the system's 8 MiB: before any thread starts.
  (void)llm::sizeThreadStacks();
  // The HTTP client's global set-up is not thread-safe: do it before any thread starts.
  llm::startHttpClient();
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return gateway::cli::runProgram(args);
  } catch (const std::bad_alloc &) {
    sayOutOfMemory();
  } catch (const std::system_error &e) {
    // A thread or a descriptor the system would not give: what ran out, named.
    const std::optional<llm::Exhausted> exhausted =
        e.code().category() == std::generic_category() ||
                e.code().category() == std::system_category()
            ? llm::exhaustedBy(e.code().value())
            : std::nullopt;
    if (exhausted == llm::Exhausted::Memory)
      sayOutOfMemory();
    else if (exhausted)
      std::fprintf(stderr, "The program stopped: %s.\n",
                   std::string(llm::exhaustedText(*exhausted)).c_str());
    else
      std::fprintf(stderr, "%s\n", e.what());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fputs("The program stopped on an unknown failure.\n", stderr);
  }
  return 1;
}
