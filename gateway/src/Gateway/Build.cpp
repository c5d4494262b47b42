/*
 * Makes the one shared build record on first call, thread-safely.
 */
#include "Gateway/Build.hpp"

namespace gateway {

const Build &programBuild() {
  static const Build build{std::string(programVersion), defaultLimits};
  return build;
}

} // namespace gateway
