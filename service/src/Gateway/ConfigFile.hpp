#pragma once

// Putting the configuration file in place, and telling beforehand whether that can be done.

#include "Gateway/Decider/Step.hpp"
#include "Gateway/Event.hpp"
#include "Posix/Fd.hpp"
#include "Support/IoFailure.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace gateway {

// The path of the temporary file that a whole-file write goes through (path + ".new"), and
// the path without its last component ("." for a bare name, a root unchanged).
using llm::directoryPart;
using llm::newPath;

// Writes `contents` to `path` so that a reader finds the old file or the new one whole:
// refuses a symbolic link, a pipe or a device at the target, makes missing directories, writes
// `path + ".new"` (never following a link there, flushed to disk), carries the old file's
// permissions over, renames it into place and flushes the directory. Two writers of one path, in
// this process or another, take turns. A failure leaves the old file as it was and gives the
// one-line reason text. `ready`, when given, runs once the new file is written beside the old,
// before the rename: false from it leaves the old file too.
[[nodiscard]] std::expected<void, std::string>
writeConfigFile(const std::string &path, std::string_view contents,
                const std::function<bool()> &ready = {});

// Whether the configuration file at `path` could be written now. Fails only when reading
// the permissions of a file or directory that was found fails.
[[nodiscard]] std::expected<Writability, llm::IoFailure>
configFileWritability(const std::string &path);

// The configuration file as the runner last read or wrote it, so that a save can tell whether
// someone changed the file since. Touched only by the runner's jobs.
struct ConfigWatch {
  // Empty while nothing can be relied on (before the first load, after a refused one); else
  // no file (an empty inner value) or the file's bytes.
  std::optional<std::optional<std::string>> known;

  // Whether the file, as just read, is what the runner last read or wrote.
  bool unchanged(const ConfigInput &now) const;
  // Remembers what a load read or a save wrote; an unreadable file is remembered as unknown.
  void remember(const ConfigInput &read);
};

} // namespace gateway
