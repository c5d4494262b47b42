#pragma once

// The public API of a serving gateway over its runner: pages ask for the backends on offer,
// their models and answers, and ask to be allowed backends. Every request is checked for its
// Host and Origin, recorded through the runner, screened and judged before it runs, and
// finished exactly once.

#include "Gateway/HttpServer.hpp"
#include "Gateway/Machine.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace gateway {

// What the public API needs besides the runner: how backends, screeners and model listings
// are reached, and where random bytes come from.
struct PublicServices {};

// The services of this machine: backends run in their workplace folders under the cache.
PublicServices publicServices(const std::filesystem::path &cache,
                              const std::filesystem::path &home);

// Opens the public API's listener on 127.0.0.1 at the port (0 takes a free one) with the
// application over the runner; the server is not yet run. The failure is the bind's sentence.
[[nodiscard]] std::expected<std::unique_ptr<http::HttpServer>, std::string>
openPublicServer(PublicServices services, Machine &machine, std::uint16_t port);

} // namespace gateway
