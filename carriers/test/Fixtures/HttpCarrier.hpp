#pragma once

// What the HTTP carriers' tests share: whole answers of the stand-in server, plain requests
// and a short time limit.

#include "FakeModelServer.hpp"
#include "Llm/Http.hpp"
#include "Llm/Req.hpp"
#include "RefusingPort.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace llm::testing {

// A response written out whole, with the headers given after the standard ones.
inline ServerAnswer respond(int status, std::string_view body, std::string_view extraHeaders = "") {
  return {.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                 std::string(extraHeaders) + "\r\n" + std::string(body)};
}

inline ServerAnswer redirect(int status, std::string_view location) {
  return respond(status, "moved", "Location: " + std::string(location) + "\r\n");
}

inline HttpRequest get(std::string url, HttpHeaders headers = {}) {
  return {std::move(url), std::move(headers), std::nullopt};
}

inline const Limits quick{5, std::nullopt, std::nullopt};

} // namespace llm::testing
