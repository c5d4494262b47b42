#pragma once

// The plan of one run's enclosure: from what the run's profile grants, its folders, the agent's
// install and state, the gateway's own places and the environment, the words that have bubblewrap
// make the run's file system and the run's environment. An allow-list: the run's root is empty
// but for the system's folders (read-only), a /dev, /proc and /tmp of its own, and the places
// named here. Pure: every fact of the machine is passed in.

#include "Llm/Backend.hpp"
#include "Llm/Profile.hpp"
#include "Program/AgentState.hpp"

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace llm {

// A place of this machine that the run sees at the same path.
struct PlanPlace {
  std::string path;
  bool writable = false;
  bool operator==(const PlanPlace &) const = default;
};

// The places that the powers name, as absolute paths: what Read reaches read-only, what Write
// reaches writable ("/" for anywhere). Run and Web are no places: a command the run starts
// reaches what Read and Write give, and the network only through the run's proxy.
[[nodiscard]] std::vector<PlanPlace> profilePlaces(const std::vector<Power> &powers,
                                                   std::string_view home, std::string_view work);

// How a program is reached from its name: the links on the way, each as its path and its text,
// and the folders of its install (its own and its interpreter's), shown read-only.
struct ProgramInstall {
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::string> folders;
  bool operator==(const ProgramInstall &) const = default;
};

// An entry of this machine's root that the system needs: a folder, or a link and its text.
struct RootEntry {
  std::string path;
  std::optional<std::string> link;
  bool operator==(const RootEntry &) const = default;
};

// The system's folders and links by name.
inline constexpr std::string_view systemEntries[] = {"/usr", "/etc",   "/opt",   "/bin",   "/sbin",
                                                     "/lib", "/lib32", "/lib64", "/libx32"};
// Shared folders of the host that a run never sees, whatever it reads, unless a place of its
// profile lies in one.
inline constexpr std::string_view sharedFolders[] = {"/run", "/var/run", "/var/tmp", "/dev/shm",
                                                     "/mnt", "/media",   "/srv"};

struct PlanInput {
  std::string bwrap, starter;
  // The starter's grace, as it takes it, for what the program leaves when it ends.
  unsigned grace = 1;
  std::vector<RootEntry> system;
  // Where "~" places start.
  std::string home;
  // `profilePlaces` of the run's profile.
  std::vector<PlanPlace> places;
  // The run's working folder, always writable, and where it starts (in a place shown writable,
  // or the working folder itself).
  std::string work, cwd;
  std::optional<std::string> staged;
  ProgramInstall program;
  std::vector<StateBind> state;
  // The targets of `state` that are not on this machine.
  std::set<std::string> missing;
  // The gateway's own places. `hidden` folders are empty ones of the run's (the state folder;
  // the folder of every site's working folder, this run's own bound back); `sealed` ones
  // empty and unwritable wherever they are (the configuration's, so that a change saved from a
  // run fails rather than going to a copy nobody reads); `readOnly` ones never writable (the
  // gateway's program and its starter). `hiddenFiles` are the null device where a run would see
  // them (a configuration named outside a folder of its own).
  std::vector<std::string> hidden, hiddenFiles, sealed, readOnly;
  // The folders on the way to the gateway's places and to the install that are links on this
  // machine: a link cannot be made a mount point.
  std::set<std::string> links;
  // The folder of this run's sockets (its proxy, its forwarded ports).
  std::string sockets;
  std::vector<std::string> environment;
  // Variables that name credentials of the configuration's backends: never passed to a run,
  // but for the keys of the run's own agent.
  std::set<std::string> dropped;
  std::optional<LlmCli> agent;
  std::set<unsigned> gatewayPorts;
};

struct Plan {
  // bwrap's words up to the program's: its namespaces and mounts, the starter and its relays.
  std::vector<std::string> words;
  std::vector<std::string> environment;
  // The loopback ports handed to the agent, which the run's proxy and relays forward.
  std::vector<unsigned> forwarded;
  // The person's own proxy, which the run's proxy goes through for outside hosts, and the
  // person's NO_PROXY list of those it connects to directly instead.
  std::optional<std::string> upstream;
  std::string noProxy;
  // The port on the run's own loopback where its proxy is reached.
  unsigned proxyPort = 0;
};

// Where a run's own sockets appear inside its enclosure: in its private /tmp.
inline constexpr std::string_view insideSockets = "/tmp/.marrowvane-run";

// The folders on the way to the gateway's places and to the agent's install, the wider first:
// where the run writes one, it is made a mount point of the run's (unless it is a link), so
// that the run cannot rename or remove it.
[[nodiscard]] std::vector<std::string> foldersOnTheWay(const PlanInput &in);

// The plan, or the sentence that refuses the run (a base URL naming a port of the gateway's).
[[nodiscard]] std::expected<Plan, std::string> planEnclosure(const PlanInput &input);

// The variables of an agent's own keys: passed to its run even where the configuration names
// them for a backend.
[[nodiscard]] std::vector<std::string_view> agentKeyVariables(LlmCli agent);

// The value of a variable in an environment ("NAME=value" entries).
[[nodiscard]] std::optional<std::string> variable(const std::vector<std::string> &environment,
                                                  std::string_view name);

} // namespace llm
