/*
 * Computes paths from environment variables and fixed names. One base-folder routine serves state,
 * cache and configuration: it picks a rule by kind, tries the XDG variable first and then the
 * platform's fallback. The public directory functions append the gateway's folder to its result or
 * pass its error sentence on unchanged, and the remaining functions derive file paths from a path
 * the caller already holds.
 */
#include "Gateway/Layout.hpp"

namespace gateway {

namespace fs = std::filesystem;

namespace {

enum class BaseKind { Config, State, Cache };

struct BaseRule {
  std::string_view variable;
  // Below the home folder, where XDG puts the kind by default.
  std::string_view homeDefault;
  // The known folder's variable on Windows.
  std::string_view windowsVariable;
  std::string_view what;
};

BaseRule ruleOf(BaseKind kind) {
  switch (kind) {
  case BaseKind::Config:
    return {"XDG_CONFIG_HOME", ".config", "APPDATA", "configuration"};
  case BaseKind::State:
    return {"XDG_STATE_HOME", ".local/state", "LOCALAPPDATA", "state"};
  case BaseKind::Cache:
    // Leaves the switch for the return below it, so every path through the function yields a rule.
    break;
  }
  return {"XDG_CACHE_HOME", ".cache", "LOCALAPPDATA", "cache"};
}

// A variable that is set to a non-empty text.
std::optional<std::string> setTo(const EnvironmentLookup &environment, std::string_view name) {
  auto value = environment(name);
  // An empty value counts as unset; otherwise an empty HOME would give the relative path ".config"
  // instead of the error sentence.
  if (!value || value->empty())
    return std::nullopt;
  return value;
}

std::expected<fs::path, std::string> baseDirectory(const EnvironmentLookup &environment,
                                                   BaseKind kind) {
  const BaseRule rule = ruleOf(kind);
  // A relative or empty value is ignored, as the XDG rules ask.
  if (auto value = setTo(environment, rule.variable)) {
    fs::path path(*value);
    // A relative value is not an error: control falls through to the platform's default.
    if (path.is_absolute())
      return path;
  }
#ifdef _WIN32
  if (auto folder = setTo(environment, rule.windowsVariable))
    return fs::path(*folder);
  return std::unexpected("Cannot tell where the " + std::string(rule.what) +
                         " folder is: " + std::string(rule.windowsVariable) + " is not set.");
#else
  // With HOME at "/home/u" the state base is "/home/u/.local/state".
  if (auto home = setTo(environment, "HOME"))
    return fs::path(*home) / fs::path(rule.homeDefault);
  return std::unexpected("Cannot tell where the " + std::string(rule.what) +
                         " folder is: " + std::string(rule.variable) +
                         " is not an absolute path and no home folder is known.");
#endif
}

} // namespace

std::expected<fs::path, std::string> stateDirectory(const EnvironmentLookup &environment) {
  auto base = baseDirectory(environment, BaseKind::State);
  if (!base)
    return base;
  return *base / fs::path(gatewayFolderName);
}

std::expected<fs::path, std::string> cacheDirectory(const EnvironmentLookup &environment) {
  auto base = baseDirectory(environment, BaseKind::Cache);
  if (!base)
    return base;
  return *base / fs::path(gatewayFolderName);
}

std::expected<fs::path, std::string> defaultConfigPath(const EnvironmentLookup &environment) {
  auto base = baseDirectory(environment, BaseKind::Config);
  if (!base)
    return base;
  return *base / fs::path(gatewayFolderName) / fs::path(configFileName);
}

fs::path historyPath(const fs::path &stateFolder) {
  return stateFolder / fs::path(historyFileName);
}

fs::path controlSocketPath(const fs::path &stateFolder) {
  return stateFolder / fs::path(controlFolderName) / fs::path(controlSocketName);
}

// Concatenation, not replace_extension: "events.jsonl" gives "events.jsonl.lock".
fs::path lockPath(const fs::path &path) {
  fs::path out = path;
  out += lockSuffix;
  return out;
}

fs::path newPath(const fs::path &path) {
  // Works on a copy and stays in the same folder: "config.json" gives "config.json.new" beside it.
  fs::path out = path;
  out += newSuffix;
  return out;
}

std::optional<std::string> controlSocketPathProblem(const fs::path &socketPath) {
  // The limit counts UTF-8 bytes, not characters, so a letter outside ASCII uses up two or more;
  // 103 bytes pass and 104 are refused.
  const std::u8string bytes = socketPath.u8string();
  if (bytes.size() <= maxSocketPathBytes)
    return std::nullopt;
  return "The control socket path is too long for a socket address (" +
         std::to_string(maxSocketPathBytes) +
         " bytes at most): " + std::string(bytes.begin(), bytes.end()) +
         ". Set XDG_STATE_HOME to a shorter directory.";
}

} // namespace gateway
