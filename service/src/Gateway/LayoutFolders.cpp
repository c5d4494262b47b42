/*
 * Looks up environment variables, taking a missing HOME from the user database, and makes private
 * folders by handing the path on as a string.
 */
#include "Gateway/LayoutFolders.hpp"

#include "Gateway/Private.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace gateway {

namespace fs = std::filesystem;

std::optional<std::string> processEnvironment(std::string_view name) {
  const std::string key(name);
  if (const char *value = std::getenv(key.c_str()))
    return std::string(value);
  if (name != "HOME")
    return std::nullopt;
  // The system may give no limit (-1); 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  // An unknown user is reported as success with `found` null, so both are checked. `pw_dir` points
  // into `buffer`, hence the copy returned.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::expected<void, llm::IoFailure> makePrivateFolder(const fs::path &folder) {
  return createPrivateDirectory(folder.string());
}

} // namespace gateway
