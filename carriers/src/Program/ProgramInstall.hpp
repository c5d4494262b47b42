#pragma once

// How a run's program is found and what it needs beside it: its name looked for on a PATH, the
// links on the way, and its install, a script's interpreter's with it (read from its first line,
// directly or through env). What a run's enclosure shows read-only of the program comes from here.

#include "Program/EnclosurePlan.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace llm {

// The first file named `name` in a folder of `path` (colon-separated; none: "/usr/bin:/bin")
// that can be run.
[[nodiscard]] std::optional<std::string> onPath(std::string_view name, const char *path);

// The text of the link at `path`, or nothing where it is no link.
[[nodiscard]] std::optional<std::string> linkText(const std::string &path);

// How a program is reached from its name on PATH (or its path): the links on the way, and its
// install, its script's interpreter's with it.
[[nodiscard]] ProgramInstall programInstall(const std::string &program,
                                            const std::optional<std::string> &path,
                                            const std::string &home);

} // namespace llm
