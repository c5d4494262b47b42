#pragma once

#include <string>
#include <string_view>

namespace gateway::testing {

// A death test's pattern that matches the text exactly as written.
inline std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\.[]{}()*+?^$|").find(c) != std::string_view::npos)
      out += '\\';
    out += c;
  }
  return out;
}

} // namespace gateway::testing
