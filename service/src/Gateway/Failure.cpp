/*
 * Failure text comes from rethrowing, and one lock shared by all callers keeps reported lines
 * whole.
 */
#include "Gateway/Failure.hpp"

#include <cstdio>
#include <mutex>

namespace gateway {

std::string currentFailure() {
  try {
    // With no exception being handled, this rethrow calls std::terminate.
    throw;
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

void reportLine(std::string_view line) {
  static std::mutex lock;
  const std::lock_guard hold(lock);
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

} // namespace gateway
