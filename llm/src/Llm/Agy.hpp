#pragma once

// The agy agent: the profile it runs headless with under a grant.

#include "Llm/Profile.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace llm {

inline constexpr std::string_view agyProfileId = "agy-headless";
inline constexpr std::int64_t agyProfileVersion = 2;

// The model word that leaves the choice to agy's own settings.
inline constexpr std::string_view agyDefaultModel = "default";

// agy's only hold on files is the one folder it starts in, so reading and writing always share
// one reach: the grant's file places under one enclosing place (anywhere when they start at
// different roots), or its own folder when the grant names no file place.
Profile agyProfile(const std::vector<Power> &granted);

} // namespace llm
