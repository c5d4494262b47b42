#pragma once

// A connection served from its accept to its close: its requests read one after another under
// their deadlines, handed to the application and answered. What is served and how a request is
// parsed are the other files' of this folder: the listeners HttpServer.cpp's, the bounds
// Reader.cpp's, the answers' bytes Answer.cpp's.

#include "Gateway/HttpServer/Core.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace gateway::http {

// Serves the connection's requests until it closes. A connection of another user's program gets
// the refusal, whatever it sends, and nothing of its request is read into the server or handed
// to the application.
template <class Protocol>
asio::awaitable<void> serveConnection(ServerCore &core, asio::io_context &loop,
                                      typename Protocol::socket socket, const std::string *refusal);
extern template asio::awaitable<void> serveConnection<asio::ip::tcp>(ServerCore &,
                                                                     asio::io_context &,
                                                                     asio::ip::tcp::socket,
                                                                     const std::string *);
extern template asio::awaitable<void> serveConnection<asio::local::stream_protocol>(
    ServerCore &, asio::io_context &, asio::local::stream_protocol::socket, const std::string *);

} // namespace gateway::http
