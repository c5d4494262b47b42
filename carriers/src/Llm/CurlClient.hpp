#pragma once

// The HTTP client of the process for the carriers that drive curl: curl's global state, a name
// cache and a TLS session cache shared by every request, and a pool of idle multi handles whose
// connection caches keep their connections open for the next request. (Connections themselves
// are not shared between threads: curl cannot do that safely.) Each hop has an easy handle of
// its own: curl 7.88 keeps, in an easy handle, a pointer into the headers of its last answer,
// and a later answer on it whose first header line is folded writes through that pointer after
// it was freed. For the carriers' own files.

#include "Llm/CurlConnections.hpp"

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

namespace llm {

// A multi handle of the pool and the connections that its cache keeps.
struct CurlMulti {
  CURLM *m = nullptr;
  CurlConnections connections;
};

struct CurlClient {
  CurlClient();

  CURLSH *share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolLock;
  std::vector<CurlMulti *> idle;
  // Each idle multi handle keeps its connections open: enough of them for every worker that may
  // be asking a backend at once, so that a busy gateway reuses connections instead of opening
  // one per request.
  const std::size_t maxIdle;

  // An idle multi handle of the pool, or a new one; null when none can be had.
  CurlMulti *acquire();
  // Back to the pool, or closed with its connections when the pool is full.
  void release(CurlMulti *multi);

private:
  // curl is C: nothing may unwind out of these, and a lock that cannot be taken is a bug.
  static void lock(CURL *, curl_lock_data data, curl_lock_access, void *self) noexcept;
  static void unlock(CURL *, curl_lock_data data, void *self) noexcept;
};

// The process's client, made at the first call; it lives as long as the process.
CurlClient &curlClient();

// A multi handle of the pool, for one request; its connections stay open for the next.
struct PooledMulti {
  CurlMulti *m = curlClient().acquire();
  PooledMulti() = default;
  PooledMulti(const PooledMulti &) = delete;
  PooledMulti &operator=(const PooledMulti &) = delete;
  ~PooledMulti() {
    if (m)
      curlClient().release(m);
  }
};

// One hop's easy handle; its connection goes back to the multi handle's cache.
struct EasyHandle {
  CURL *h = curl_easy_init();
  EasyHandle() = default;
  EasyHandle(const EasyHandle &) = delete;
  EasyHandle &operator=(const EasyHandle &) = delete;
  ~EasyHandle() {
    if (h)
      curl_easy_cleanup(h);
  }
};

// What curl_easy_perform does, on a multi handle of the pool: the hop from start to end.
CURLcode performOn(CURLM *m, CURL *h);

} // namespace llm
