#pragma once

// Passing a failure on: `MV_TRY(x, step());` binds the step's result to `x` and returns its
// failure unchanged when it has one, so a chain of steps reads top to bottom.

#include <expected>
#include <utility>

#define MV_TRY(var, ...)                                                                           \
  auto var = (__VA_ARGS__);                                                                        \
  if (!var)                                                                                        \
  return std::unexpected(std::move(var.error()))

// The same for a step whose success carries nothing worth keeping.
#define MV_TRY_VOID(...)                                                                           \
  do {                                                                                             \
    if (auto mvTryResult_ = (__VA_ARGS__); !mvTryResult_)                                          \
      return std::unexpected(std::move(mvTryResult_.error()));                                     \
  } while (false)
