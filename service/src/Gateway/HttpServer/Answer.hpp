#pragma once

// An answer's bytes and their writing: the head serialized beside a body that is never copied,
// the answers made whole ahead for when memory has run out (the 503, another user's refusal),
// and the writes a connection makes of them. When a connection answers is Connection.cpp's.

#include "Gateway/HttpServer/Records.hpp"
#include "Posix/Exhausted.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <array>
#include <string>
#include <string_view>

namespace gateway::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The 503 of a request that found the resource run out, as plain text: the sentence names it
// (memory: `outOfMemoryResponse()`).
Response ranOutResponse(llm::Exhausted exhausted);

// The 408 of a request whose body stopped coming before its read time-out, as plain text.
Response requestTimeoutResponse();

// The 503 of a request whose site holds as many connections to the server as one may, as plain
// text.
Response overPeerBoundResponse();

// The 403 that a connection of another user's program gets, as plain text.
Response anotherUserResponse();

// A status that has no body, not even an empty one with its length.
bool bodiless(int status);

// Whether the answer's bytes include its body: not for HEAD, nor for a bodiless status.
bool carriesBody(const Response &response, bool headOnly);

// The status line, the headers, and the server's Content-Length and Connection: one string,
// sized once. The body is written from the response itself, after it.
std::string serializeHead(const Response &response, bool close);

// The answer's head and body, the connection closing after it.
std::string wholeClosingAnswer(const Response &response);

// The 503 of a request that memory ran out for, whole, connection closing.
std::string outOfMemoryAnswer();

// A bare answer of the status, the connection closing after it; a failure to write it ends
// the connection all the same.
template <class Stream> asio::awaitable<void> answerBare(Stream &stream, int status) {
  const std::string out = serializeHead(Response{status, std::nullopt, {}, {}}, true);
  beast::error_code ec;
  co_await asio::async_write(stream, asio::buffer(out),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// Writes the head and then the body, gathered: as much as the socket takes at once (it is in
// non-blocking mode: most answers go in one call, with no operation started for them), then the
// rest as the socket takes it. The error, if the write failed.
template <class Socket>
asio::awaitable<beast::error_code> writeAll(Socket &socket, std::string_view head,
                                            std::string_view body) {
  std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(body)};
  beast::error_code ec;
  std::size_t sent = socket.write_some(bytes, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec || sent == head.size() + body.size())
    co_return ec;
  if (sent < head.size())
    bytes[0] = asio::buffer(head.substr(sent));
  else
    bytes = {asio::const_buffer{}, asio::buffer(body.substr(sent - head.size()))};
  co_await asio::async_write(socket, bytes, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The 503 of a request that memory ran out for while it was read, or the refusal of another
// user's connection, before the connection closes; with no room even for that, it just closes. What
// the client still sends of the request is read and dropped until it is all in (within the read
// time-out), so that the close does not reset the connection before the client has read the answer.
// `bytes`: the answer whole, made with the server, as none may be had now to make it.
template <class Socket>
asio::awaitable<void> answerOutOfMemory(Socket &socket, std::string_view bytes) {
  try {
    beast::error_code ec = co_await writeAll(socket, bytes, {});
    if (!ec)
      socket.shutdown(asio::socket_base::shutdown_send, ec);
    std::array<char, 4096> dropped;
    while (!ec)
      co_await socket.async_read_some(asio::buffer(dropped),
                                      asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
  }
}

} // namespace gateway::http
