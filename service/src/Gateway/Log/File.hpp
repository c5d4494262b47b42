#pragma once

// The history file's own helpers, shared by the writer (Log/Writer), the reader (Log/Reader)
// and the opening (Log.cpp): its change times, the size of its complete lines, cutting it, the
// failures' sentences and making its folder. They keep no state; who calls them owns the file.

#include "Gateway/Log.hpp"
#include "Posix/Fd.hpp"
#include "Support/IoFailure.hpp"

#include <expected>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace gateway::logfile {

// A size not known: the file's end is looked at again.
inline constexpr off_t unknownSize = -1;

ChangeTime changeTime(std::int64_t seconds, std::int64_t nanoseconds);
ChangeTime changeTime(const struct stat &st);
ChangeTime changeTime(const struct statx &sx);

// When the held file last changed. Asking makes the file system stamp the next change finely,
// so that a change behind the gateway right after its own is told apart from it.
ChangeTime changeTimeOf(const llm::Fd &fd);

llm::IoFailure failure(int err, std::string operation, const std::string &path);
LogFailure ioLogFailure(llm::IoFailure f);

// Makes the folder and its missing parents, each new one 0700; folders that stand are left as
// they are.
[[nodiscard]] std::expected<void, llm::IoFailure> ensureFolder(const std::string &folder);

// Cuts the file to `size`; true when it did. Allocates nothing.
bool cutTo(const llm::Fd &fd, off_t size);
[[nodiscard]] std::expected<void, llm::IoFailure> truncateTo(const llm::Fd &fd, off_t size);

// The size of the file's complete lines: its size when it ends in a line feed (or is empty),
// else the position after its last line feed. A file cut shorter while it is read back (behind
// the gateway) is measured again.
[[nodiscard]] std::expected<off_t, llm::IoFailure> completeSize(const llm::Fd &fd);

// The size of the held file, asked for alone: a file whose times were asked for gets finer ones
// at the next write, which then costs the file system a good deal more.
std::optional<off_t> sizeOf(const llm::Fd &fd);

} // namespace gateway::logfile
