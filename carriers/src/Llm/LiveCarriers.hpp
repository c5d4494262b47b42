#pragma once

// The records of carriers that the command line hands to the backends: one for serving the
// gateway, one for the discover command.

#include "Llm/Carriers.hpp"
#include "Program/RunScope.hpp"

#include <cstdint>
#include <memory>

namespace llm {

class RunEncloser;

// The most body bytes that a discovery probe accepts.
inline constexpr std::int64_t discoveryBodyLimit = 1048576;

// HTTP under `defaultHttpLimits`, programs for 600 seconds, `resolveCredential`,
// `existingFolders`.
LlmCarriers servingCarriers();

// HTTP under `strictHttpLimits(seconds, discoveryBodyLimit)` and programs for the same
// seconds (the discovery time rounded up to whole seconds), with no powers and enclosed as
// `enclosure` encloses runs, keeping `credentials` from them; credentials and folders as above.
LlmCarriers discoveryCarriers(std::int64_t seconds, std::shared_ptr<RunEncloser> enclosure = {},
                              RunCredentials credentials = {});

} // namespace llm
