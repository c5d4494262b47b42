#pragma once

// Test output for results: the value or the error, found by argument-dependent lookup.

#include <gtest/gtest.h>

#include <expected>
#include <ostream>

namespace llm {

template <class T, class E> void PrintTo(const std::expected<T, E> &result, std::ostream *os) {
  if (result)
    *os << "value " << ::testing::PrintToString(*result);
  else
    *os << "error " << ::testing::PrintToString(result.error());
}

} // namespace llm
