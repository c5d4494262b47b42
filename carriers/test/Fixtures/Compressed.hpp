#pragma once

// A body coded with zlib for the tests of readers that undo it: `windowBits` 15 for the zlib
// wrapping, -15 for raw deflate, 31 for gzip.

#include <zlib.h>

#include <string>
#include <string_view>

namespace llm::testing {

inline std::string compressed(std::string_view text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

} // namespace llm::testing
