#pragma once

// The plan of one run's enclosure: from what the run's profile grants, its folders, the agent's
// install and state, the gateway's own places and the environment, the steps that make the run's
// file system (bubblewrap's words are made from them last) and the run's environment. An
// allow-list: the run's root is empty but for the system's folders (read-only), a /dev, /proc
// and /tmp of its own, and the places named here. Pure: every fact of the machine is passed in
// (whether the person is root is this process's, unless it is given).

#include "Llm/Backend.hpp"
#include "Llm/Profile.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

namespace llm {

// One path of the run's file system: `source` on this machine appears at `target` in the run.
struct StateBind {
  std::string source;
  std::string target;
  bool writable = false;
  bool operator==(const StateBind &) const = default;
};

// The steps of the run's file system, taken in their order, a later one over the earlier ones
// at and below its target.
namespace mount {
// This machine's `source` at `target`; where `mayBeMissing`, nothing when the source is not there.
struct Bind {
  std::string source, target;
  bool writable = false, mayBeMissing = false;
  bool operator==(const Bind &) const = default;
};
// An empty folder of the run's own that holds at most `bytes`.
struct Tmpfs {
  std::string target;
  std::size_t bytes = 0;
  bool operator==(const Tmpfs &) const = default;
};
// The run's own devices, and its own processes.
struct Dev {
  std::string target;
  bool operator==(const Dev &) const = default;
};
struct Proc {
  std::string target;
  bool operator==(const Proc &) const = default;
};
// The null device over a file.
struct NullFile {
  std::string target;
  bool operator==(const NullFile &) const = default;
};
// A link of the run's own, with its text.
struct Link {
  std::string text, target;
  bool operator==(const Link &) const = default;
};
// What is mounted at `target` made read-only, without what is mounted below it.
struct ReadOnly {
  std::string target;
  bool operator==(const ReadOnly &) const = default;
};
} // namespace mount
using MountStep = std::variant<mount::Bind, mount::Tmpfs, mount::Dev, mount::Proc, mount::NullFile,
                               mount::Link, mount::ReadOnly>;

// What the run sees at a path after the steps: this machine's files (`machine`, the path of this
// machine that shows there), or a thing of its own (its empty root, a folder of its own, its
// /dev or /proc, the null device); and whether it can change what it sees. A link decides only
// its own path: what lies beyond it is what its text leads to.
struct Sight {
  std::optional<std::string> machine;
  bool writable = false;
  bool operator==(const Sight &) const = default;
};
[[nodiscard]] Sight sightAt(const std::vector<MountStep> &steps, std::string_view path);

// How much a folder of the run's own holds: its /tmp, enough for an agent's work (a checkout's
// build, a package's unpacking); its /dev/shm; and a folder that only hides what is under it.
inline constexpr std::size_t runTempBytes = std::size_t{256} << 20;
inline constexpr std::size_t runSharedMemoryBytes = std::size_t{64} << 20;
inline constexpr std::size_t hidingBytes = std::size_t{16} << 10;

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

// A folder or file of an agent's login and state on this machine.
struct AgentPlace {
  LlmCli agent = LlmCli::ClaudeCli;
  std::string path;
  bool folder = false;
  bool operator==(const AgentPlace &) const = default;
};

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
  // Secrets that the run sees nothing of, whatever it reads, where they are on this machine: the
  // files that the configuration names as credentials, and the login and state of each agent,
  // hidden from the runs of the others.
  std::vector<std::string> credentialFiles;
  std::vector<AgentPlace> agentPlaces;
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
  // Whether the person is root, whose run is given an ordinary id of its own instead.
  bool root = ::geteuid() == 0;
};

struct Plan {
  std::vector<MountStep> mounts;
  // bwrap's words up to the program's: its namespaces, the mounts, the starter and its relays.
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

// Why a run's plan refuses it (a base URL naming a port of the gateway's), told as a program's
// own sentence.
struct PlanRefused {
  std::string reason;
};

// The plan, or why it refuses the run.
[[nodiscard]] std::expected<Plan, PlanRefused> planEnclosure(const PlanInput &input);

// bwrap's words for the mounts, in their order.
[[nodiscard]] std::vector<std::string> mountWords(const std::vector<MountStep> &mounts);

// The variables of an agent's own keys: passed to its run even where the configuration names
// them for a backend.
[[nodiscard]] std::vector<std::string_view> agentKeyVariables(LlmCli agent);

// The variable that names the agent's own API (its base URL), where it has one.
[[nodiscard]] std::optional<std::string_view> agentBaseUrlVariable(LlmCli agent);

// The value of a variable in an environment ("NAME=value" entries).
[[nodiscard]] std::optional<std::string> variable(const std::vector<std::string> &environment,
                                                  std::string_view name);

// The path without "." and ".." and without a slash at its end.
[[nodiscard]] std::string cleanedPath(std::string_view path);

} // namespace llm
