#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace llm {

// A body as it comes, held once, and only while the memory left (see memoryRoomNow) has room for
// it once more, for what it is worked into next: each time it grows by `roomStepBytes` the room
// is read, and append throws std::bad_alloc when what is left is less than the body, a step and
// `roomKeptBytes` for the gateway's other work. A body below the first step reads nothing.
// A body of a known length goes into one string made that large
// at once; any other grows in pieces that are joined at the end, each let go of as it is copied,
// since a string that grows by itself holds its old bytes and their copy at once. Joining a
// large one takes a while, which its reader may spend off the loop. A body whose room its owner
// holds already (a request body, let in by what it costs) reads none of its own.
class HeldBody {
public:
  HeldBody() = default;
  struct RoomHeldElsewhere {};
  explicit HeldBody(RoomHeldElsewhere) : checks_(false) {}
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

  static constexpr std::uint64_t roomStepBytes = std::uint64_t{4} << 20;
  static constexpr std::uint64_t roomKeptBytes = std::uint64_t{8} << 20;

private:
  // Throws std::bad_alloc when a body of `bytes` leaves too little room.
  static void checkRoom(std::uint64_t bytes);

  std::string first_;
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
  bool checks_ = true;
};

} // namespace llm
