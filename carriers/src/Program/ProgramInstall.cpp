#include "Program/ProgramInstall.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

std::string folderOf(const std::string &path) { return fs::path(path).parent_path().string(); }

// Where a resolved program's install is: the packages folder that holds it (an npm prefix's
// lib/node_modules, or a project's node_modules, where its packages find one another), or the
// program's own folder.
std::string installFolder(const std::string &file) {
  constexpr std::string_view packages = "/node_modules/";
  if (const auto at = file.find(packages); at != std::string::npos)
    return file.substr(0, at + packages.size() - 1);
  return folderOf(file);
}

void addInstall(ProgramInstall &install, const std::string &found,
                const std::optional<std::string> &path, const std::string &home, int depth,
                bool interpreter) {
  // The links on the way, as they read.
  std::string at = fs::path(found).lexically_normal().string();
  for (int hop = 0; hop < 40; ++hop) {
    const auto text = linkText(at);
    if (!text)
      break;
    install.links.emplace_back(at, *text);
    at = (fs::path(*text).is_absolute() ? fs::path(*text) : fs::path(folderOf(at)) / *text)
             .lexically_normal()
             .string();
  }
  std::error_code ec;
  const std::string file = fs::canonical(at, ec).string();
  if (ec)
    return;
  std::vector<std::string> folders{installFolder(file)};
  // An interpreter's prefix holds what it loads beside its program ("bin/node", "lib/..."): those
  // two, and not the rest of the prefix, which may be a folder of the person's own (~/.local).
  if (interpreter && fs::path(folders.front()).filename() == "bin") {
    const std::string prefix = folderOf(folders.front());
    if (prefix != "/" && prefix != "/usr" && prefix != home)
      folders.push_back(prefix + "/lib");
  }
  for (std::string &folder : folders)
    if (std::ranges::find(install.folders, folder) == install.folders.end())
      install.folders.push_back(std::move(folder));
  if (depth > 3)
    return;
  // A script's interpreter, directly or through env.
  std::ifstream script(file, std::ios::binary);
  std::string line;
  if (!std::getline(script, line) || !line.starts_with("#!"))
    return;
  std::vector<std::string> words;
  std::string word;
  for (const char c : line.substr(2) + " ") {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty())
        words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.empty())
    return;
  std::optional<std::string> next = words.front();
  if (fs::path(words.front()).filename() == "env") {
    next.reset();
    for (std::size_t i = 1; i < words.size() && !next; ++i)
      if (!words[i].starts_with('-') && words[i].find('=') == std::string::npos)
        next = onPath(words[i], path ? path->c_str() : nullptr);
  }
  if (next)
    addInstall(install, *next, path, home, depth + 1, true);
}

} // namespace

std::optional<std::string> onPath(std::string_view name, const char *path) {
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate = std::string(folder) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> linkText(const std::string &path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec)))
    return std::nullopt;
  auto text = fs::read_symlink(path, ec);
  if (ec)
    return std::nullopt;
  return text.string();
}

ProgramInstall programInstall(const std::string &program, const std::optional<std::string> &path,
                              const std::string &home) {
  ProgramInstall install;
  const std::optional<std::string> found = program.find('/') != std::string::npos
                                               ? std::optional(program)
                                               : onPath(program, path ? path->c_str() : nullptr);
  if (found && found->starts_with('/'))
    addInstall(install, *found, path, home, 0, false);
  return install;
}

} // namespace llm
