#pragma once

#include "Posix/MemoryBudget.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace llm {

// A body as it comes, held once, and only while its lease of the memory budget (see MemoryLease)
// has room for what it costs, as it grows: append throws std::bad_alloc when that is refused.
// A body of a known length goes into one string made that large
// at once; any other grows in pieces that are joined at the end, each let go of as it is copied,
// since a string that grows by itself holds its old bytes and their copy at once. Joining a
// large one takes a while, which its reader may spend off the loop. A body whose room its owner
// holds already (a request body, let in by what it costs) has no lease of its own.
class HeldBody {
public:
  // A body that holds no room of its own.
  HeldBody() = default;
  explicit HeldBody(MemoryLease lease) : lease_(std::move(lease)) {}
  HeldBody(HeldBody &&other) noexcept;
  HeldBody &operator=(HeldBody &&other) noexcept;
  // Lets go of everything.
  void clear();
  // Room for the whole body at once, when it can be had; otherwise it comes in pieces.
  void expect(std::uint64_t bytes);
  std::size_t size() const { return size_; }
  // May throw std::bad_alloc.
  void append(const char *bytes, std::size_t n);
  // The body as one string, leaving none; may throw std::bad_alloc (nothing is lost then).
  std::string take();

private:
  std::string first_;
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
  MemoryLease lease_;
};

} // namespace llm
