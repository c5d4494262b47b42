#include "Gateway/PublicApp.hpp"

namespace gateway {

PublicServices publicServices(const std::filesystem::path &, const std::filesystem::path &) {
  return {};
}

std::expected<std::unique_ptr<http::HttpServer>, std::string>
openPublicServer(PublicServices, Machine &, std::uint16_t port) {
  return http::HttpServer::onTcp("127.0.0.1", port, [](http::Request, http::Respond respond) {
    respond(http::failureResponse());
  });
}

} // namespace gateway
