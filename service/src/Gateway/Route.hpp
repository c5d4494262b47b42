#pragma once

// The control API's seventeen routes: their segments under "control", their methods, the
// request target that the client sends for one, and matching a request to one. Pure.

#include <boost/describe/enum.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway {

enum class Route {
  RouteStatus,
  RouteDump,
  RouteCheck,
  RouteReload,
  RouteCompact,
  RouteDiscover,
  RouteAddBackends,
  RouteScope,
  RoutePermissions,
  RouteLog,
  RoutePlan,
  RouteAllow,
  RouteRevoke,
  RouteBlock,
  RouteAnswer,
  RouteExplain,
  RouteScreenTest,
};
BOOST_DESCRIBE_ENUM(Route, RouteStatus, RouteDump, RouteCheck, RouteReload, RouteCompact,
                    RouteDiscover, RouteAddBackends, RouteScope, RoutePermissions, RouteLog,
                    RoutePlan, RouteAllow, RouteRevoke, RouteBlock, RouteAnswer, RouteExplain,
                    RouteScreenTest)

inline constexpr std::array allRoutes{
    Route::RouteStatus,      Route::RouteDump,     Route::RouteCheck,       Route::RouteReload,
    Route::RouteCompact,     Route::RouteDiscover, Route::RouteAddBackends, Route::RouteScope,
    Route::RoutePermissions, Route::RouteLog,      Route::RoutePlan,        Route::RouteAllow,
    Route::RouteRevoke,      Route::RouteBlock,    Route::RouteAnswer,      Route::RouteExplain,
    Route::RouteScreenTest};

inline constexpr std::string_view controlSegment = "control";

// The query parameters the routes read, and the one value the log route compares "text" with.
inline constexpr std::string_view refParam = "ref";
inline constexpr std::string_view scopeParam = "scope";
inline constexpr std::string_view withParam = "with";
inline constexpr std::string_view backendParam = "backend";
inline constexpr std::string_view originParam = "origin";
inline constexpr std::string_view limitParam = "limit";
inline constexpr std::string_view textParam = "text";
inline constexpr std::string_view noTextValue = "no";

// "status", "config", ..., "screen-test".
std::string_view routeSegment(Route route);
// "/control/" and the segment.
std::string routePath(Route route);
// "GET" or "POST".
std::string_view routeMethod(Route route);

// The path, and when there are parameters "?" and name=value joined by "&": each value
// percent-encoded (letters, digits, "-", "_", ".", "~" kept; every other byte as "%" and two
// upper-case hexadecimal digits), each name as it is.
std::string routeRequestPath(Route route,
                             const std::vector<std::pair<std::string, std::string>> &params = {});

// The route whose method is exactly `method` and whose path is exactly "control" and its
// segment; nothing otherwise.
std::optional<Route> matchRoute(std::string_view method, const std::vector<std::string> &segments);

// Beside the seventeen, the route that answers which configuration file the gateway runs on:
// GET /control/config-file, with no query and no body read. The command line asks it to tell
// whether the file it is given is that one.
inline constexpr std::string_view configFileSegment = "config-file";
// "/control/config-file".
std::string configFilePath();
// Whether the method and path are exactly the config-file route's.
bool isConfigFileRequest(std::string_view method, const std::vector<std::string> &segments);

} // namespace gateway
