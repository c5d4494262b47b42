#pragma once

// The control API's application: one request, one reply, the same whether it came over the
// control socket of a running gateway or from the command line running it in-process on the
// files. The clock is read once per request, before the route is looked up; every command
// is stamped with that time. Routes that only look take one snapshot of the state; routes
// that read the whole history copy its bytes as a runner job and decode them outside it, so a
// long history never stalls the public API. Nothing here catches: CannotRecord and failures
// to read the history reach whoever runs the application. The replies the routes give are
// ControlReplies'.
//
// Aliases: queryValue = queryParam; the route for "config" is the dump route.

#include "Gateway/Control.hpp"
#include "Gateway/ControlReplies.hpp"
#include "Gateway/HttpServer.hpp"
#include "Gateway/Machine.hpp"
#include "Gateway/Permissions.hpp"
#include "Gateway/Report.hpp"
#include "Gateway/Transport.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// The largest body a route reads; a longer one is answered as a body that does not read.
inline constexpr std::size_t controlBodyLimit = 8 * 1024 * 1024;

// ---- What the routes need besides the runner ------------------------------------------------

// Hands the recorded events in order to the sink, one at a time (false from the sink ends the
// reading): nothing, or the first bad line's problem text.
using HistoryStream = std::function<std::expected<void, std::string>(const EventSink &)>;

// The views and runs that other parts of the gateway provide. A route whose service is not
// given answers 500 with `unavailableText` of its name.
struct ControlServices {
  // Screens the messages under the configuration's scope (and the grant's policy) as the
  // gateway screens a page's conversation, within the limits of the state; on the caller's
  // thread. A screener that fails is among the findings' failures.
  std::function<Findings(const State &, const Config &, const ScopeName &,
                         const std::optional<std::string> &, const std::vector<llm::Message> &)>
      screen;
  // The reading of a screen test: the findings under the state's configuration, the scope and
  // the policy.
  std::function<llm::Json(const State &, const ScopeName &, const std::optional<std::string> &,
                          const Findings &)>
      reading;
  // Looks for backends under the limits in force: one entry per probe, or the problem.
  std::function<std::expected<std::vector<DiscoveryEntry>, std::string>(const Limits &,
                                                                        const Config &)>
      discover;
  // The permissions view at the time, from the state and what it takes of the recorded events.
  std::function<std::expected<llm::Json, std::string>(const UtcTime &, const State &,
                                                      const PermissionsHistory &)>
      permissions;
  // The explanation of the request judged under the ref; none when the events hold none.
  std::function<std::expected<std::optional<llm::Json>, std::string>(const Ref &, const State &,
                                                                     const HistoryStream &)>
      explain;
};

// "This gateway cannot answer <route> yet."
std::string unavailableText(std::string_view route);

// What a route throws when a query value it reads is not UTF-8. The application answers
// nothing for it: the control socket's server answers its bare 500, and an in-process caller
// gets the failure itself.
struct InvalidQueryValue : std::runtime_error {
  explicit InvalidQueryValue(std::string_view name);
};

// The application over the runner. The clock is the caller's so tests can fix it.
ControlApplication controlApplication(
    ControlServices services, Machine &machine,
    std::function<std::chrono::system_clock::time_point()> clock = [] {
      return std::chrono::system_clock::now();
    });

// One request handled at the given time; what the application does for each request.
http::Response handleControl(const ControlServices &services, Machine &machine,
                             const http::Request &request, const UtcTime &requestTime);

} // namespace gateway
