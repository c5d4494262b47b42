#pragma once

// The layout's side that touches the world: the process environment that the layout's
// paths are computed from, and making the gateway's private folders.

#include "Support/IoFailure.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// The process's environment variable; an unset HOME falls back to the user database, so the
// layout has a home folder wherever the system knows one. Read it at the start of a command,
// before any thread is started.
std::optional<std::string> processEnvironment(std::string_view name);

// Makes the folder and every missing parent owner-only (0700), so that no other user can
// reach the history or the control socket through them. A folder that stands is left as it
// is; something else in the way, or a link at the folder itself, is a failure. The same as
// `createPrivateDirectory` of Gateway.Private, for a filesystem path.
[[nodiscard]] std::expected<void, llm::IoFailure>
makePrivateFolder(const std::filesystem::path &folder);

} // namespace gateway
