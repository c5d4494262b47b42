#pragma once

// Where the gateway keeps its files: the configuration, the history with its lock and the
// control socket, found by the same rules in every command so that a running gateway and its
// command-line client agree without being told. Only paths are computed here; the folders
// are made by whoever writes into them.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// Looks up an environment variable: nothing when it is unset. The caller reads the
// environment once, at the start of a command, and hands this down.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

inline constexpr std::string_view gatewayFolderName = "marrowvane-gateway";
inline constexpr std::string_view configFileName = "config.json";
inline constexpr std::string_view historyFileName = "events.jsonl";
inline constexpr std::string_view controlFolderName = "control";
inline constexpr std::string_view controlSocketName = "gateway.sock";
inline constexpr std::string_view lockSuffix = ".lock";
inline constexpr std::string_view newSuffix = ".new";

// The longest control-socket path, in UTF-8 bytes, on every platform.
inline constexpr std::size_t maxSocketPathBytes = 103;

// The gateway's folder in the XDG state directory: XDG_STATE_HOME when it holds an absolute
// path, else the user's default. A failure is the sentence of a user default that cannot be
// determined.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
stateDirectory(const EnvironmentLookup &environment);

// The gateway's folder in the XDG cache directory (XDG_CACHE_HOME).
[[nodiscard]] std::expected<std::filesystem::path, std::string>
cacheDirectory(const EnvironmentLookup &environment);

// "config.json" in the gateway's folder of the XDG configuration directory (XDG_CONFIG_HOME).
[[nodiscard]] std::expected<std::filesystem::path, std::string>
defaultConfigPath(const EnvironmentLookup &environment);

// The history: "events.jsonl" in the state folder.
std::filesystem::path historyPath(const std::filesystem::path &stateFolder);

// The control socket: "control/gateway.sock" in the state folder.
std::filesystem::path controlSocketPath(const std::filesystem::path &stateFolder);

// The path with ".lock" or ".new" appended as text: no separator, the extension kept.
std::filesystem::path lockPath(const std::filesystem::path &path);
std::filesystem::path newPath(const std::filesystem::path &path);

// The refusal of a control-socket path longer than a socket address takes, or nothing.
std::optional<std::string> controlSocketPathProblem(const std::filesystem::path &socketPath);

} // namespace gateway
