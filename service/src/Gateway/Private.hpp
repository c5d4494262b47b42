#pragma once

// The private state folder: making sure a folder or a file is there before the history opens
// it, kept to the user alone. New folders are made 0700 and new files 0600, and a symbolic
// link planted at the path itself is refused, never followed: the history holds whole page
// conversations, and the control socket lives in the same folder. Links further up the path
// are followed, as where the user keeps a folder is the user's choice.
//
// Failures are input/output failures that name the path concerned.

#include "Support/IoFailure.hpp"

#include <expected>
#include <string>

namespace gateway {

// Gives what stands at the path its owner-only mode: 0700 for a folder, 0600 for anything
// else. Nothing at the path is no failure and creates nothing; a link there is refused.
[[nodiscard]] std::expected<void, llm::IoFailure> makePrivate(const std::string &path);

// Makes the folder and each missing folder above it, outermost first, each new one 0700. A
// folder that stands (or that another process makes meanwhile) is left as it is, as is an
// outer folder that the user cannot create but that exists. Something else in the way is a
// failure naming that folder; the folders already made stay.
[[nodiscard]] std::expected<void, llm::IoFailure> createPrivateDirectory(const std::string &path);

// Nothing when a folder is at the path; else `createPrivateDirectory`. A failing test of the
// path counts as no folder.
[[nodiscard]] std::expected<void, llm::IoFailure> ensurePrivateDirectory(const std::string &path);

// Nothing when a file is at the path (it is not opened, its contents and times stay); else
// an empty file, 0600. The creation is exclusive, so a file that appears meanwhile is never
// emptied. A folder or a link at the path, or a missing parent folder, is a failure, and a
// failure leaves no file behind.
[[nodiscard]] std::expected<void, llm::IoFailure> ensurePrivateFile(const std::string &path);

} // namespace gateway
