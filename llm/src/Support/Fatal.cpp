/*
 * Writes one "where: what" line to standard error and aborts, so no destructors or exit handlers
 * run.
 */
#include "Support/Fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace llm {

void fatal(std::string_view where, std::string_view what) {
  // The precisions bound the reads, since a view need not end in a null byte.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

} // namespace llm
