#pragma once

// Random bytes from the system, for keys and references that a page must not guess.

#include "Support/IoFailure.hpp"

#include <cstdint>
#include <expected>
#include <span>

namespace gateway {

// Fills every byte, waiting for the system's pool if it is not yet ready.
[[nodiscard]] std::expected<void, llm::IoFailure> fillRandom(std::span<std::uint8_t> bytes);

} // namespace gateway
