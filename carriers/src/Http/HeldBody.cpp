// A body held as it comes, each byte once, within the memory left.

#include "Http/HeldBody.hpp"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

namespace llm {
namespace {

// A body whose length is not known grows as one string up to this, then in pieces.
constexpr std::size_t firstBytes = 4 << 20;
// The pieces: small beside a body that needs them, and large enough that the allocators map
// each on its own (mimalloc above 16 MiB, the C library above 32 MiB), so that a piece's memory
// goes back to the system as soon as the piece has been copied and let go of.
constexpr std::size_t pieceBytes = 64 << 20;

} // namespace

HeldBody::HeldBody(HeldBody &&other) noexcept
    : first_(std::move(other.first_)), pieces_(std::move(other.pieces_)),
      size_(std::exchange(other.size_, 0)), lease_(std::move(other.lease_)) {
  other.clear();
}

HeldBody &HeldBody::operator=(HeldBody &&other) noexcept {
  if (this != &other) {
    first_ = std::move(other.first_);
    pieces_ = std::move(other.pieces_);
    size_ = std::exchange(other.size_, 0);
    lease_ = std::move(other.lease_);
    other.clear();
  }
  return *this;
}

void HeldBody::clear() {
  // Swapped out, not cleared: a cleared string keeps its room.
  std::string().swap(first_);
  std::vector<std::string>().swap(pieces_);
  size_ = 0;
  lease_.letGo();
}

void HeldBody::expect(std::uint64_t bytes) {
  // No more than the machine's memory: a body larger than that cannot be held whatever comes,
  // and its length may be a server's mistake that its bytes never follow.
  static const std::uint64_t memory = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                      static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (size_ != 0 || bytes <= first_.capacity() || bytes > memory)
    return;
  try {
    first_.reserve(static_cast<std::size_t>(bytes));
  } catch (const std::exception &) {
    // No room for that much at once (or a length beyond any): the body comes in pieces, and
    // fails only when its bytes do not fit.
  }
}

void HeldBody::append(const char *bytes, std::size_t n) {
  // Where nothing fails an allocation (a memory cgroup, the system's own memory) the kernel
  // would kill the whole gateway instead: the body fails alone while room is left.
  if (!lease_.reach(size_ + n))
    throw std::bad_alloc();
  if (pieces_.empty() && (first_.size() + n <= first_.capacity() || first_.size() < firstBytes)) {
    first_.append(bytes, n);
  } else {
    while (n > 0) {
      if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
        pieces_.emplace_back();
        pieces_.back().reserve(pieceBytes);
      }
      std::string &piece = pieces_.back();
      const std::size_t k = std::min(n, piece.capacity() - piece.size());
      piece.append(bytes, k);
      bytes += k;
      n -= k;
      size_ += k;
    }
    return;
  }
  size_ += n;
}

std::string HeldBody::take() {
  std::string whole;
  if (pieces_.empty()) {
    whole = std::move(first_);
  } else if (pieces_.size() == 1 && size_ <= pieces_.front().capacity()) {
    // Its one piece has room for the first bytes too: they go in front of it where it stands,
    // with no second copy of the body beside it.
    whole = std::move(pieces_.front());
    whole.insert(0, first_);
  } else {
    whole.reserve(size_); // the one step that may fail: nothing is lost then
    whole.append(first_);
    std::string().swap(first_);
    for (std::string &piece : pieces_) {
      whole.append(piece);
      std::string().swap(piece);
    }
  }
  clear();
  return whole;
}

} // namespace llm
