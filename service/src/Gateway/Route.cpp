/*
 * Keeps each control route's segment and method in two switches that serve both directions:
 * routeRequestPath builds the target a client sends from them, and matchRoute compares a request
 * with the same values. A segment changed here therefore changes sending and matching together.
 * The config-file path stands outside the enum, with its own builder and test.
 */
#include "Gateway/Route.hpp"

#include "Support/Ascii.hpp"

namespace gateway {

std::string_view routeSegment(Route route) {
  switch (route) {
  case Route::RouteStatus:
    return "status";
  case Route::RouteDump:
    return "config";
  case Route::RouteCheck:
    return "check";
  case Route::RouteReload:
    return "reload";
  case Route::RouteCompact:
    return "compact";
  case Route::RouteDiscover:
    return "discover";
  case Route::RouteAddBackends:
    return "backends";
  case Route::RouteScope:
    return "scope";
  case Route::RoutePermissions:
    return "permissions";
  case Route::RouteLog:
    return "log";
  case Route::RoutePlan:
    return "plan";
  case Route::RouteAllow:
    return "allow";
  case Route::RouteRevoke:
    return "revoke";
  case Route::RouteBlock:
    return "block";
  case Route::RouteAnswer:
    return "answer";
  case Route::RouteExplain:
    return "explain";
  case Route::RouteScreenTest:
    return "screen-test";
  }
  // Reached only by a value that is no enumerator; without a default above, a compiler can warn of
  // a route left out.
  return "";
}

namespace {

std::string underControl(std::string_view segment) {
  std::string path = "/";
  path += controlSegment;
  path += '/';
  path += segment;
  return path;
}

} // namespace

std::string routePath(Route route) { return underControl(routeSegment(route)); }

std::string_view routeMethod(Route route) {
  switch (route) {
  case Route::RouteStatus:
  case Route::RouteDump:
  case Route::RouteDiscover:
  case Route::RoutePermissions:
  case Route::RouteLog:
  case Route::RoutePlan:
  case Route::RouteExplain:
    return "GET";
  // A route added to the enum without a case above becomes a POST.
  default:
    return "POST";
  }
}

std::string routeRequestPath(Route route,
                             const std::vector<std::pair<std::string, std::string>> &params) {
  std::string out = routePath(route);
  bool first = true;
  for (const auto &[name, value] : params) {
    out += first ? '?' : '&';
    first = false;
    out += name;
    out += '=';
    for (const char c : value) {
      if (llm::ascii::isLetter(c) || llm::ascii::isDigit(c) || c == '-' || c == '_' || c == '.' ||
          c == '~') {
        out += c;
      } else {
        static constexpr char hex[] = "0123456789ABCDEF";
        // Unsigned first, as a negative char would give a negative index: byte 0xE9 gives 14 and
        // 9, so "%E9".
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 15];
      }
    }
  }
  return out;
}

std::optional<Route> matchRoute(std::string_view method, const std::vector<std::string> &segments) {
  if (segments.size() != 2 || segments[0] != controlSegment)
    return std::nullopt;
  // No two routes share a segment, so the order does not matter; a route absent from allRoutes
  // would never match, though its path could still be built.
  for (const Route route : allRoutes)
    if (routeMethod(route) == method && routeSegment(route) == segments[1])
      return route;
  return std::nullopt;
}

std::string configFilePath() { return underControl(configFileSegment); }

bool isConfigFileRequest(std::string_view method, const std::vector<std::string> &segments) {
  // matchRoute finds nothing for this path, so it has to be tested separately.
  return method == "GET" && segments.size() == 2 && segments[0] == controlSegment &&
         segments[1] == configFileSegment;
}

} // namespace gateway
