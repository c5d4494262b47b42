#pragma once

// The wire codec that the HTTP providers and the command-line agent backends share: how a
// question becomes a request and how a response becomes an answer.

#include "Llm.hpp"

#include <expected>
#include <functional>
#include <vector>

namespace llm {

template <class Request, class Response> struct WireCodec {
  std::function<std::expected<Request, LlmError>(const Schema &, const std::vector<Message> &)>
      wireEncode;
  std::function<std::expected<Decoded, LlmError>(const Response &)> wireDecode;
};

} // namespace llm
