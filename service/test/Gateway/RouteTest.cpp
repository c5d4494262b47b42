/*
 * Checks that matchRoute accepts a route's own method and segments and rejects near misses, and
 * that routeRequestPath percent-encodes query values.
 */
#include "Gateway/Route.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(RouteTest, EveryRouteMatchesItsOwnMethodAndPathOnly) {
  for (const Route route : allRoutes) {
    const std::vector<std::string> segments{"control", std::string(routeSegment(route))};
    EXPECT_EQ(matchRoute(routeMethod(route), segments), route);
    // Swapping the method on a valid path shows that the path alone is not enough to match.
    EXPECT_EQ(matchRoute(routeMethod(route) == "GET" ? "POST" : "GET", segments), std::nullopt);
    EXPECT_EQ(routePath(route), "/control/" + std::string(routeSegment(route)));
  }
  EXPECT_EQ(routeMethod(Route::RouteStatus), "GET");
  EXPECT_EQ(routeMethod(Route::RouteScreenTest), "POST");
  // GET is right for status, so the segments alone cause these misses: case and segment count must
  // match exactly, and a trailing empty segment counts.
  const std::vector<std::vector<std::string>> misses = {
      {"control", "status", ""}, {"control", "STATUS"}, {"control"}, {"control", "status", "x"},
      {"Control", "status"},     {}};
  for (const auto &segments : misses)
    EXPECT_EQ(matchRoute("GET", segments), std::nullopt);
  EXPECT_EQ(matchRoute("get", {"control", "status"}), std::nullopt);
}

TEST(RouteTest, RequestPathsEncodeValuesOnly) {
  EXPECT_EQ(routeRequestPath(Route::RouteStatus), "/control/status");
  EXPECT_EQ(routeRequestPath(Route::RoutePlan, {{"backend", "a b+c"}, {"with", "{\"x\":1}"}}),
            "/control/plan?backend=a%20b%2Bc&with=%7B%22x%22%3A1%7D");
  // Escaping goes byte by byte: é is two bytes in UTF-8, hence %C3%A9, while -_.~ stay bare.
  EXPECT_EQ(routeRequestPath(Route::RouteLog, {{"origin", "é-_.~"}}),
            "/control/log?origin=%C3%A9-_.~");
}

} // namespace
} // namespace gateway
