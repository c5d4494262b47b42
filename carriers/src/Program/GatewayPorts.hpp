#pragma once

// The ports that one serve's listeners took on loopback (the public API, the question page):
// never forwarded into its runs, whatever a run's environment names. Serve owns it, its listeners
// add to it as they bind, and its encloser of runs reads it for each run.

#include <mutex>
#include <set>

namespace llm {

class GatewayPorts {
public:
  void add(unsigned port) noexcept;
  [[nodiscard]] std::set<unsigned> now() const;

private:
  mutable std::mutex mutex_;
  std::set<unsigned> ports_;
};

} // namespace llm
