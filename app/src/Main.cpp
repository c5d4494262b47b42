#include "Gateway/Cli.hpp"
#include "Llm/Req.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  // A write to a closed pipe or socket must fail as a value, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past the file-size limit: the history's append then fails and is undone,
  // instead of the signal ending the gateway with a half-written line.
  std::signal(SIGXFSZ, SIG_IGN);
  // The HTTP client's global set-up is not thread-safe: do it before any thread starts.
  llm::startHttpClient();
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return gateway::cli::runProgram(args);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fputs("The program stopped on an unknown failure.\n", stderr);
  }
  return 1;
}
