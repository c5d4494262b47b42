#pragma once

// The claude agent: what a grant lets it do, and the tools and folders that stand for that.

#include "Llm/Profile.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

inline constexpr std::string_view claudeProfileId = "claude-restricted";
inline constexpr std::int64_t claudeProfileVersion = 1;

// claude's names of the tools of each right, in the order they are passed.
inline constexpr std::array<std::string_view, 3> claudeReadFilesTools{"Read", "Glob", "Grep"};
inline constexpr std::array<std::string_view, 2> claudeWriteFilesTools{"Edit", "Write"};
inline constexpr std::array<std::string_view, 1> claudeRunCommandsTools{"Bash"};
inline constexpr std::array<std::string_view, 2> claudeUseWebTools{"WebFetch", "WebSearch"};

std::span<const std::string_view> claudeToolNames(CliTool tool);

// The tool names of every right the powers give, rights in their order.
std::vector<std::string> grantedClaudeTools(const std::vector<Power> &powers);

// The profile claude runs with under a grant. Any running of commands opens everything, since
// a shell reaches every file; otherwise reading and writing share one reach, the granted places
// together with claude's own folder.
Profile claudeNarrowing(const std::vector<Power> &granted);

// The folders claude may reach besides the one it runs in: "/" when files are open anywhere,
// else each granted place outside the working folder.
std::vector<std::string> claudePowers(std::string_view home, const Profile &profile);

} // namespace llm
