#include "Gateway/ControlServices.hpp"

namespace gateway {

ControlServices controlServices(const std::filesystem::path &, const std::filesystem::path &) {
  return {};
}

} // namespace gateway
