#pragma once

// The codex agent: the profile it runs headless with under a grant.

#include "Llm/Profile.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace llm {

inline constexpr std::string_view codexProfileId = "codex-headless";
inline constexpr std::int64_t codexProfileVersion = 1;

// The model word that leaves the choice to codex.
inline constexpr std::string_view codexDefaultModel = "default";

// codex always reads anywhere and runs commands anywhere; a grant decides only writing and the
// web. Its sandbox writes to one folder, so the write reach is one place or anywhere, and the
// web brings writing in its own folder with it.
Profile codexProfile(const std::vector<Power> &granted);

} // namespace llm
