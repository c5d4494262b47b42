#include "Gateway/Cli/Serve.hpp"

#include <iostream>

namespace gateway::cli {

int runServe(const Paths &, const Options &) {
  std::cerr << notAvailableText("serve") << "\n";
  return 1;
}

} // namespace gateway::cli
