// curl's state for the whole process, its pool of multi handles, and one hop performed on one.

#include "Llm/CurlClient.hpp"

#include "Support/Fatal.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <thread>

namespace llm {

// Sets curl up for the process and lends multi handles to requests. The first call of curlClient()
// runs this constructor, which makes the share whose name and TLS session caches lock() and
// unlock() guard. acquire() and release() move multi handles through `idle` under `poolLock`; in
// between, a handle is its borrower's alone, to pass to performOn() with one easy handle.
CurlClient::CurlClient()
    : maxIdle(std::max<std::size_t>(64, 4 * std::size_t{std::thread::hardware_concurrency()})) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlClient::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Each kind of shared data has its own mutex, so a name lookup does not wait on TLS sessions. The
// access kind is ignored: readers exclude one another too.
void CurlClient::lock(CURL *, curl_lock_data data, curl_lock_access, void *self) noexcept {
  if (data < 0 || data >= CURL_LOCK_DATA_LAST)
    fatal("HTTP client", "no lock for that part of the shared caches");
  try {
    static_cast<CurlClient *>(self)->locks[data].lock();
  } catch (...) {
    fatal("HTTP client", "a lock of the shared caches could not be taken");
  }
}

void CurlClient::unlock(CURL *, curl_lock_data data, void *self) noexcept {
  if (data < 0 || data >= CURL_LOCK_DATA_LAST)
    fatal("HTTP client", "no lock for that part of the shared caches");
  static_cast<CurlClient *>(self)->locks[data].unlock();
}

CurlMulti *CurlClient::acquire() {
  {
    std::lock_guard guard(poolLock);
    if (!idle.empty()) {
      // The one released last goes out first: its connections have idled least and are likeliest
      // to be open still.
      CurlMulti *m = idle.back();
      idle.pop_back();
      return m;
    }
  }
  auto *multi = new (std::nothrow) CurlMulti;
  if (!multi)
    return nullptr;
  multi->m = curl_multi_init();
  if (!multi->m) {
    delete multi;
    return nullptr;
  }
  // As many kept connections as curl_easy_perform keeps for a handle.
  curl_multi_setopt(multi->m, CURLMOPT_MAXCONNECTS, 5L);
  return multi;
}

void CurlClient::release(CurlMulti *multi) {
  {
    std::lock_guard guard(poolLock);
    if (idle.size() < maxIdle) {
      idle.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(multi->m); // closes its connections through `multi`
  delete multi;
}

CurlClient &curlClient() {
  static CurlClient *instance = new CurlClient; // lives as long as the process
  return *instance;
}

CURLcode performOn(CURLM *m, CURL *h) {
  if (const CURLMcode rc = curl_multi_add_handle(m, h); rc != CURLM_OK)
    return rc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  CURLMcode rc = CURLM_OK;
  std::optional<CURLcode> result;
  while (!result && rc == CURLM_OK) {
    int running = 0;
    rc = curl_multi_perform(m, &running);
    if (rc != CURLM_OK)
      break;
    if (!running) {
      int left = 0;
      const CURLMsg *message = curl_multi_info_read(m, &left);
      // The result is copied now, since removing the easy handle makes the message invalid.
      result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
      break;
    }
    // A second at the most: the progress callback sees a stop soon.
    rc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  // Done after a failure too: the easy handle must be off before it is cleaned up or the multi
  // handle serves another request.
  curl_multi_remove_handle(m, h);
  if (result)
    return *result;
  return rc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

} // namespace llm
