#pragma once

// A call to a model (a question's, a model screener's, a model server's listing) from a
// server's loop: a model server's carried by the loop's own HTTP client (`carryOnLoop`), its key
// resolved first, in the credential commands' lane when a command gives it; a command-line
// agent's on a run thread in the site's turn (`callModel`). It owns the call's outcome until
// `done` and nothing of the question: what is asked, and what the answer comes to, are the
// callers'. Started on the request's loop; `done` comes on that loop for a model server's call,
// on the run thread for an agent's.

#include "Gateway/Public/Core.hpp"
#include "Llm/Endpoint.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace gateway::pub {

// The outcome of a call, or what it threw; given once, on the thread where the call ended.
template <class Outcome>
using CallDone = std::function<void(std::exception_ptr, std::optional<Outcome>)>;

// Carries a model server's call on the loop's own HTTP client, with no thread waiting for it.
// The key is resolved first: from the environment or a file at once, from a command in the
// commands' lane in the site's turn (under the command's own time limit, and the call's stop), as
// it may take seconds. `make` builds the call with the key; a failure to resolve is the outcome.
// A `large` call (a question of many megabytes) is built on a worker in the site's turn, as
// writing its request takes the loop tens of milliseconds, and started back on the loop.
// `done` is called on the loop. The stop is held by value, as the call outlives the frame that
// started it; what `make` refers to must stand until `done` is called (it runs before). Made
// for the questions' and the listings' outcomes (`llm::AskOutcome`, `llm::ModelsOutcome`).
template <class Outcome>
void carryOnLoop(Core &core, asio::io_context &loop, std::stop_token stop, const Origin &site,
                 const llm::ServerEndpoint &endpoint,
                 std::function<llm::EndpointCall<Outcome>(const std::optional<llm::Secret> &)> make,
                 CallDone<Outcome> done, bool large = false);

// Asks the served backend's model in the workplace under the stop: a model server on the loop's
// own client (`carryOnLoop`), a command-line agent on a run thread in the site's turn (its run
// ends with the stop, its whole process group with it; stopped, or given up while it waits its
// turn, it is the stopped outcome). `done` gets the answer or what the call threw. What the
// references name must stand until `done` is called: the question's coroutine, or the screener's
// call, holds it.
void callModel(Core &core, asio::io_context &loop, std::stop_token stop, const Origin &site,
               const Workplace &place, const ServedBackend &served, const std::string &model,
               const llm::Schema &schema, const std::vector<llm::Message> &messages,
               CallDone<llm::AskOutcome> done);

} // namespace gateway::pub
