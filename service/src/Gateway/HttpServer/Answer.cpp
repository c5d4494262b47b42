// The answers' bytes: the server's fixed answers, a head serialized, an answer made whole ahead.

#include "Gateway/HttpServer/Answer.hpp"

#include "Gateway/HttpServer/Text.hpp"

#include <charconv>
#include <cstdint>
#include <memory>

namespace gateway::http {

Response failureResponse() {
  return Response{
      500, std::nullopt, {{"Content-Type", "text/plain; charset=utf-8"}}, "Something went wrong"};
}

Response outOfMemoryResponse() {
  return Response{503,
                  std::nullopt,
                  {{"Content-Type", "text/plain; charset=utf-8"}},
                  "This gateway is out of memory just now, so it did nothing with the request. "
                  "Try again."};
}

Response ranOutResponse(llm::Exhausted exhausted) {
  const char *said = nullptr;
  switch (exhausted) {
  case llm::Exhausted::Memory:
    return outOfMemoryResponse();
  case llm::Exhausted::Descriptors:
    said = "This gateway has as many files and connections open as it may just now (ulimit -n), "
           "so it did nothing with the request. Try again.";
    break;
  case llm::Exhausted::SystemDescriptors:
    said = "The system has as many files open as it allows just now, so this gateway did nothing "
           "with the request. Try again.";
    break;
  case llm::Exhausted::Processes:
    said = "This gateway could start no process or thread just now (ulimit -u), so it did nothing "
           "with the request. Try again.";
    break;
  }
  return Response{503, std::nullopt, {{"Content-Type", "text/plain; charset=utf-8"}}, said};
}

Response requestTimeoutResponse() {
  return Response{408,
                  std::nullopt,
                  {{"Content-Type", "text/plain; charset=utf-8"}},
                  "The rest of the request did not come in time, so this gateway did nothing "
                  "with it. Try again."};
}

Response overPeerBoundResponse() {
  return Response{503,
                  std::nullopt,
                  {{"Content-Type", "text/plain; charset=utf-8"}},
                  "This gateway has as many connections open from this site as it takes from "
                  "one just now, so it did nothing with the request. Try again."};
}

Response anotherUserResponse() {
  return Response{403,
                  std::nullopt,
                  {{"Content-Type", "text/plain; charset=utf-8"}},
                  "This gateway serves only the programs of the user who runs it.\n"};
}

namespace {

void appendNumber(std::string &out, std::uint64_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

} // namespace

// A status that has no body, not even an empty one with its length.
bool bodiless(int status) {
  return status == 204 || status == 304 || (status >= 100 && status < 200);
}

// Whether the answer's bytes include its body: not for HEAD, nor for a bodiless status.
bool carriesBody(const Response &response, bool headOnly) {
  return !headOnly && !bodiless(response.status);
}

// The status line, the headers, and the server's Content-Length and Connection: one string,
// sized once. The body is written from the response itself, after it.
std::string serializeHead(const Response &response, bool close) {
  using namespace std::string_view_literals;
  const std::string_view reason =
      response.reason ? std::string_view(*response.reason) : standardReason(response.status);
  std::size_t size = 64 + reason.size();
  for (const auto &[name, value] : response.headers)
    size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 "sv;
  if (response.status >= 0)
    appendNumber(out, static_cast<std::uint64_t>(response.status));
  else
    out += std::to_string(response.status);
  out += ' ';
  out += reason;
  out += "\r\n"sv;
  for (const auto &[name, value] : response.headers) {
    if (sameAsciiCase(name, "Content-Length") || sameAsciiCase(name, "Transfer-Encoding") ||
        sameAsciiCase(name, "Connection"))
      continue;
    out += name;
    out += ": "sv;
    out += value;
    out += "\r\n"sv;
  }
  if (!bodiless(response.status)) {
    out += "Content-Length: "sv;
    appendNumber(out, response.body.size());
    out += "\r\n"sv;
  }
  if (close)
    out += "Connection: close\r\n"sv;
  out += "\r\n"sv;
  return out;
}

// The answer's head and body, the connection closing after it.
std::string wholeClosingAnswer(const Response &response) {
  return serializeHead(response, true) + response.body;
}

// The 503 of a request that memory ran out for, whole, connection closing.
std::string outOfMemoryAnswer() { return wholeClosingAnswer(outOfMemoryResponse()); }

ReadyAnswer::ReadyAnswer(const Response &response)
    : bytes_(std::make_shared<const std::string>(wholeClosingAnswer(response))) {}

} // namespace gateway::http
