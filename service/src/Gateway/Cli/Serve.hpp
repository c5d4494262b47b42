#pragma once

// `serve`: the runner started on the history, the start recorded, the configuration loaded,
// the history compacted, the folders made, the person loop when a person can be asked, then
// the control socket and the public API until Ctrl-C or a termination request, after which
// everything is stopped in order: the two servers (the socket file removed), the person
// loop, the runner (the history's lock released).
//
// Aliases: serveStartUp = runServe; listenPort, servePort = gatewayPortFor; startPersonPrompt,
// askPeople = the person loop's thread started here.

#include "Gateway/Cli.hpp"
#include "Gateway/Machine.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Person.hpp"
#include "Gateway/Runner.hpp"
#include "Program/GatewayPorts.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace gateway::cli {

// The line of a serving gateway with no way to ask a person.
inline constexpr std::string_view noPersonText =
    "No way to ask a person here: a site's request waits for permissions, allow or block --run.";

// "Listening on 127.0.0.1:PORT, configuration PATH, state FOLDER".
std::string listeningLine(std::uint16_t port, std::string_view configPath,
                          std::string_view stateFolder);

// "Compaction took the history from N events to M.", or nothing when compaction changed
// nothing.
std::optional<std::string> compactionLine(const CompactionCounts &counts);

// Makes the person loop over the runner and the chosen channel, following what the runner
// records from now on, and gives what runs it until `stop`. The control socket's path is
// where its settings page sends its edits; `look` tells that page's peers.
using PersonLoopRun = std::function<void(std::stop_token stop)>;
using PersonLoopMaker =
    std::function<PersonLoopRun(Machine &, const person::PersonChannel &,
                                const std::string &socketPath, const SharedRunLook &look)>;

// The loop of a serving gateway: the prompt, with the settings page opened on the gateway.
PersonLoopRun makePersonLoop(Machine &machine, const person::PersonChannel &channel,
                             const std::string &socketPath, const SharedRunLook &look);

// What a serving gateway meets of the world besides its files and sockets, so that it can be
// run inside a test: where its lines go (each without its line end), how the person channel
// is chosen (its question page's peers told with the look given, the port it listens on added to
// the gateway's ports) and the loop run on it, and the stop that ends serving in order.
struct ServeWorld {
  std::function<void(const std::string &)> out;
  std::function<void(const std::string &)> err;
  std::function<std::optional<person::PersonChannel>(const Asking &, const SharedRunLook &,
                                                     const std::shared_ptr<llm::GatewayPorts> &)>
      choosePerson;
  PersonLoopMaker personLoop = makePersonLoop;
  std::stop_token stop;
};

// The whole run of `serve`: its exit status. 0 after a stop asked through the world; 1 after
// a failure, whose sentence went to `err`. Whatever has started is stopped before it returns.
int serveGateway(const Paths &paths, const Options &options, const ServeWorld &world);

} // namespace gateway::cli
