#pragma once

// The person's own proxy, which a run's proxy chains to for outside hosts, as its URL names it.

#include <expected>
#include <string>
#include <string_view>

namespace llm {

// The person's own proxy, as its URL names it.
struct Upstream {
  std::string host;
  unsigned port = 0;
  // "Proxy-Authorization: Basic ...\r\n", when the URL has a user's part.
  std::string authorization;
  // Its URL without the user's part, for sentences.
  std::string shown;
};

// The proxy that "http://[user:password@]host[:port]" names, or the sentence that says why it
// names none that a run's requests can go on through.
std::expected<Upstream, std::string> upstreamOf(std::string_view url);

} // namespace llm
