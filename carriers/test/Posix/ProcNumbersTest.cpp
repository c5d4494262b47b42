#include "Posix/ProcNumbers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

namespace llm {
namespace {

template <class Number> struct Read {
  bool ok;
  int error;
  std::vector<Number> numbers;
};

// The numbers of `text` as a file of /proc hands them on, through a pipe.
template <class Number> Read<Number> numbersOf(const std::string &text) {
  int pipe[2];
  EXPECT_EQ(::pipe(pipe), 0);
  EXPECT_EQ(::write(pipe[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(pipe[1]);
  Read<Number> read{};
  errno = 0;
  read.ok = procfile::eachNumber<Number>(pipe[0], [&](Number n) { read.numbers.push_back(n); });
  read.error = read.ok ? 0 : errno;
  ::close(pipe[0]);
  return read;
}

// A number past what its type holds is passed over, not wrapped (nor left to overflow), and
// said; the rest are still handed on.
TEST(ProcNumbers, ANumberPastItsTypeIsPassedOverAndSaid) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<int> numbers;
  };
  for (const Case &c : {
           Case{"12 345 6789 ", true, {12, 345, 6789}},
           Case{"", true, {}},
           Case{"7", true, {7}},
           Case{"2147483647 1", true, {2147483647, 1}},
           Case{"00000000000000000000000000042 ", true, {42}},
           Case{"2147483648 5 ", false, {5}},
           Case{"1 9999999999999999999999 2", false, {1, 2}},
           Case{"21474836470", false, {}},
       }) {
    const Read<int> read = numbersOf<int>(c.text);
    EXPECT_EQ(read.ok, c.ok) << c.text;
    EXPECT_EQ(read.numbers, c.numbers) << c.text;
    if (!c.ok) {
      EXPECT_EQ(read.error, ERANGE) << c.text;
    }
  }
  const Read<std::int64_t> wide =
      numbersOf<std::int64_t>("9223372036854775807 9223372036854775808");
  EXPECT_FALSE(wide.ok);
  EXPECT_EQ(wide.numbers, std::vector<std::int64_t>{9223372036854775807});
}

} // namespace
} // namespace llm
