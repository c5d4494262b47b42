#pragma once

// Where a body that a run's proxy carries ends: a request's by its length or by its chunks, read
// as strictly as HTTP/1.1 frames them, and an answer's as a client reads it. Each is a gate
// (Posix/Relay.hpp) that passes the body on and nothing after it.

#include "Http/ChunkedBody.hpp"
#include "Posix/Relay.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace llm {

// What a proxy connection may send before its request's head is whole; an answer's head and a
// body's trailers are held to it too.
constexpr std::size_t headRoom = 16 * 1024;

// A request's chunks are read as strictly as HTTP/1.1 frames them, their trailers within what a
// head may take: what a next hop could frame otherwise is not passed on.
constexpr ChunkRules requestChunks{false, 1024, headRoom};
// An answer's chunks as a client reads them: the agent is the one who reads them next.
constexpr ChunkRules answerChunks{true, 1024, headRoom};

// Where a body ends: by its length, or by its chunks and trailers. As a gate, it passes the body
// on and nothing after it; a chunk framed otherwise than HTTP/1.1 frames one breaks it.
class BodyEnd {
public:
  static BodyEnd ofLength(std::uint64_t length);
  static BodyEnd ofChunks(ChunkRules rules);

  GateSays operator()(std::string_view bytes, std::string &out);

private:
  std::uint64_t left_ = 0;
  std::optional<ChunkedBody> chunks_;
};

// Where the answer to a plain request ends, as a gate on what the server sends: its head goes
// back with "Connection: close" (an interim answer's as it came), its body by its framing, and
// once it is whole the agent's side closes, so that an agent keeps no connection on which a
// second request would go nowhere. `toHead`: the request was a HEAD, whose answer has no body.
class AnswerEnd {
public:
  explicit AnswerEnd(bool toHead) : toHead_(toHead) {}

  GateSays operator()(std::string_view bytes, std::string &out);

private:
  GateSays headCame(std::string_view head, std::string &out);

  bool toHead_;
  std::string head_;
  std::optional<BodyEnd> body_;
  bool toEnd_ = false;
};

// A field's value without the blanks around it.
std::string_view trimmed(std::string_view text);
// A Content-Length's value: one number that fits.
std::optional<std::uint64_t> lengthOf(std::string_view value);

} // namespace llm
