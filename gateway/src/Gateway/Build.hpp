#pragma once

// What the program records about itself when it starts: its version and the default limits
// it was built with.

#include "Gateway/Config/Limits.hpp"

#include <string>
#include <string_view>

namespace gateway {

struct Build {
  std::string buildProgram;
  Limits buildDefaults;
  bool operator==(const Build &) const = default;
};

// The package version in dotted decimal, with no tags.
inline constexpr std::string_view programVersion = "0.0.0.0";

// This program's version with the defaults that apply where the configuration sets no limit
// (not the upper bounds of the ranges). Made once.
const Build &programBuild();

} // namespace gateway
