#pragma once

// A chunked body read as its bytes come, each byte once: its size lines, each chunk's data and
// the line break after it, and, where the reader asks for it, its trailer section. Two readers
// share it under rules of their own: the HTTP client reads an answer as curl does (blanks
// before an extension, a bare line feed for a CRLF), a run's proxy reads what it passes on as
// strictly as HTTP/1.1 frames it, so that no next hop can frame it otherwise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace llm {

struct ChunkRules {
  // Blanks after a chunk's size, and a bare line feed where a CRLF belongs.
  bool lenient = false;
  // The bytes of a size line before its line break, extensions included.
  std::size_t lineBytes = 1024;
  // The trailer section is read here, within this many bytes; with none, reading stops where
  // the trailers begin and the caller reads them.
  std::optional<std::size_t> trailerBytes;
};

class ChunkedBody {
public:
  enum class Fault : std::uint8_t { None, SizeLine, DataEnd, Trailer, TooLarge };

  explicit ChunkedBody(ChunkRules rules = {}) : rules_(rules) {}

  struct Read {
    // The bytes read through, chunk data included.
    std::size_t used = 0;
    // Of them, the chunk data: always their last bytes.
    std::string_view data;
  };
  // Reads `bytes` up to the end of the first piece of chunk data in them, up to the body's end
  // (or its trailers, where the caller reads them), up to a fault, or whole.
  Read read(std::string_view bytes);

  // A chunk larger than `room` is refused (TooLarge) as soon as its size line says so.
  void limitChunk(std::optional<std::uint64_t> room) { room_ = room; }

  // The last chunk came: its trailers are next (or read, once done()).
  bool atTrailers() const { return state_ >= State::TrailerStart; }
  bool done() const { return state_ == State::Done; }
  Fault fault() const { return fault_; }

private:
  enum class State : std::uint8_t {
    Digits,
    Blank,
    Extension,
    SizeEnd,
    Data,
    DataEnd,
    DataEndLf,
    TrailerStart,
    TrailerName,
    TrailerValue,
    TrailerEnd,
    Done,
    Failed
  };
  bool sizeByte(char b);
  bool dataEndByte(char b);
  bool trailerByte(char b);
  bool fail(Fault fault);

  ChunkRules rules_;
  State state_ = State::Digits;
  Fault fault_ = Fault::None;
  std::uint64_t size_ = 0;
  std::size_t digits_ = 0, lineLength_ = 0, trailerLength_ = 0;
  // After a trailer line's CR: whether the line was empty.
  bool lastLine_ = false;
  std::optional<std::uint64_t> room_;
};

} // namespace llm
