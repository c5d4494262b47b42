#pragma once

// A connection served from its accept to its close: its requests read one after another under
// their deadlines, handed to the application and answered. What is served and how a request is
// parsed are the other files' of this folder: the listeners HttpServer.cpp's, the bounds
// Reader.cpp's, the answers' bytes Answer.cpp's.

#include "Gateway/HttpServer/Bounds.hpp"
#include "Gateway/HttpServer/Core.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace gateway::http {

// Serves the connection's requests until it closes, holding its count among the server's
// connections until then. The server's peer policy is awaited first, on
// the connection's own loop: a connection that it refuses gets the refusal whatever it sends (or
// is closed at once), and nothing of its request is read into the server or handed to the
// application.
template <class Protocol>
asio::awaitable<void> serveConnection(ServerCore &core, asio::io_context &loop,
                                      typename Protocol::socket socket,
                                      ConnectionCounts::Held held);
extern template asio::awaitable<void> serveConnection<asio::ip::tcp>(ServerCore &,
                                                                     asio::io_context &,
                                                                     asio::ip::tcp::socket,
                                                                     ConnectionCounts::Held);
extern template asio::awaitable<void> serveConnection<asio::local::stream_protocol>(
    ServerCore &, asio::io_context &, asio::local::stream_protocol::socket, ConnectionCounts::Held);

} // namespace gateway::http
