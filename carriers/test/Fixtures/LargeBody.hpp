#pragma once

// A body of many megabytes whose bytes differ with their place, so that one moved, lost or
// repeated shows, and its chunked form, for the tests of large answers.

#include <cstddef>
#include <cstdio>
#include <string>

namespace llm::testing {

inline std::string largeBody(std::size_t bytes = 9 << 20) {
  std::string body(bytes, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return body;
}

// The body in chunks of 1 MiB, with the last chunk and no trailers.
inline std::string inMebibyteChunks(const std::string &body) {
  std::string chunks;
  for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
    const std::string piece = body.substr(at, 1 << 20);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunks += size + piece + "\r\n";
  }
  return chunks + "0\r\n\r\n";
}

} // namespace llm::testing
