/*
 * Builds the starter's path from the running executable's link in /proc, falling back to the bare
 * name.
 */
#include "Program/Starter.hpp"

#include <string_view>

#include <unistd.h>

namespace llm {

std::string starterPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return starterName;
  const std::string_view path(self, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  // Keeps the slash: "/a/b" gives "/a/" before the name.
  return std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + starterName;
}

} // namespace llm
