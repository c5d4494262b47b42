/*
 * Guards a set of ports with one mutex, so adders and readers may be different threads.
 */
#include "Program/GatewayPorts.hpp"

namespace llm {

void GatewayPorts::add(unsigned port) noexcept {
  try {
    const std::lock_guard hold(mutex_);
    ports_.insert(port);
  } catch (...) {
  }
}

std::set<unsigned> GatewayPorts::now() const {
  const std::lock_guard hold(mutex_);
  return ports_;
}

} // namespace llm
