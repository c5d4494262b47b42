// serve under a limit of its address space below what it needs: it says so in a sentence of its
// own and ends with status 1 before it says it listens. Whenever it has said it listens, it goes
// on serving: nothing it needs starts after the line.

#include "../../service/test/Support/RawHttp.hpp"
#include "Home.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// What the libraries and the system say on their own, which a person should never be left with.
const char *const bareTexts[] = {"std::", "bad_alloc", "Resource temporarily unavailable",
                                 "Cannot allocate memory", "terminate called"};

class ServeUnderLimit : public AddressSpaceHome {
protected:
  // Its address space once it serves, idle.
  std::uint64_t idleAddressSpace() {
    Serving unbounded(environment());
    EXPECT_TRUE(unbounded.listening()) << unbounded.program().err;
    const std::uint64_t size = addressSpaceOf(unbounded.program().pid());
    unbounded.stop();
    return size;
  }

  // Serves under the limit: whether it did. Having said it listens, it must answer a while
  // later; otherwise it must have ended with status 1 and one plain sentence, saying nothing
  // of listening.
  bool servesUnder(std::uint64_t limit) {
    Serving gateway(environment(), limit);
    const std::string at = "under " + std::to_string(limit >> 20) + " MiB";
    if (gateway.listening()) {
      std::this_thread::sleep_for(300ms);
      const std::string answer = gateway::testing::exchangeBytes(
          gateway.port, "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << at << ": " << gateway.program().err;
      EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << at << ": " << gateway.program().err;
      return true;
    }
    const int status = gateway.program().wait();
    const std::string &err = gateway.program().err;
    EXPECT_EQ(status, 1) << at << ": " << err;
    EXPECT_EQ(gateway.program().out.find("Listening on"), std::string::npos) << at;
    EXPECT_TRUE(err.size() > 2 && err.ends_with(".\n")) << at << ": " << err;
    for (const char *bare : bareTexts)
      EXPECT_EQ(err.find(bare), std::string::npos) << at << ": " << err;
    return false;
  }
};

TEST_F(ServeUnderLimit, BelowWhatItNeedsItSaysSoBeforeListening) {
  const std::uint64_t idle = idleAddressSpace();
  ASSERT_GT(idle, 0u);
  // Down from its idle size in steps of a sixteenth until it no longer serves, then far below.
  std::uint64_t limit = idle;
  while (limit > idle / 4 && servesUnder(limit))
    limit -= idle / 16;
  EXPECT_LT(limit, idle) << "does not serve in its own idle address space";
  EXPECT_GT(limit, idle / 4) << "serves in a quarter of its idle address space";
  EXPECT_FALSE(servesUnder(limit / 2));
}

} // namespace
