#include "Program/EnclosurePlan.hpp"

#include "Llm/AgentTable.hpp"
#include "Program/AddressPolicy.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <variant>

namespace llm {
namespace {

bool within(std::string_view path, std::string_view place) {
  if (place == "/")
    return path.starts_with('/');
  return path == place ||
         (path.size() > place.size() && path.starts_with(place) && path[place.size()] == '/');
}

// The environment's loopback addresses that may be handed to an agent, one port each: the
// agents' base-URL variables, in the table's order.
std::vector<std::string_view> baseUrlNames() {
  std::vector<std::string_view> names;
  for (const AgentEntry &entry : agentTable())
    if (entry.baseUrl)
      names.push_back(*entry.baseUrl);
  return names;
}

// The person's proxy, in the order in which it is taken, and the names through which the run's
// own proxy is named instead.
constexpr std::string_view proxyNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "ALL_PROXY",   "all_proxy"};
// The loopback port inside an enclosure on which the run's proxy is reached, when no forwarded
// port takes it.
constexpr unsigned insideProxyPort = 3128;

// The loopback port that a URL names, when its host is this machine's loopback.
std::optional<unsigned> loopbackPort(std::string_view url) {
  const auto named = urlHostPort(url);
  if (!named ||
      (named->first != "127.0.0.1" && named->first != "localhost" && named->first != "::1"))
    return std::nullopt;
  return named->second;
}

bool named(const std::string &entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

void setVariable(std::vector<std::string> &environment, std::string_view name,
                 const std::string &value) {
  std::erase_if(environment, [&](const std::string &entry) { return named(entry, name); });
  environment.push_back(std::string(name) + "=" + value);
}

std::string nameOf(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// The base-URL variables handed to the run: its own agent's, or, for a run of no agent named
// (a listing, a discovery, with no powers), each of them.
std::vector<std::string_view> forwardedBaseUrls(const std::optional<LlmCli> &agent) {
  if (!agent)
    return baseUrlNames();
  if (const auto own = agentBaseUrlVariable(*agent))
    return {*own};
  return {};
}

const std::string &targetOf(const MountStep &step) {
  return std::visit([](const auto &s) -> const std::string & { return s.target; }, step);
}

// The steps in the making, asked what the run sees so far.
struct Steps {
  std::vector<MountStep> list;

  Sight at(std::string_view path) const { return sightAt(list, path); }
  // Whether the run sees this machine's files at the path, and may change them.
  bool shows(std::string_view path) const { return at(path).machine.has_value(); }
  bool writes(std::string_view path) const {
    const Sight sight = at(path);
    return sight.machine && sight.writable;
  }
  bool mountedAt(std::string_view path) const {
    return std::ranges::any_of(list, [&](const MountStep &step) {
      return !std::holds_alternative<mount::ReadOnly>(step) &&
             !std::holds_alternative<mount::Link>(step) && targetOf(step) == path;
    });
  }
  void bind(const std::string &path, bool writable, bool mayBeMissing = true) {
    list.emplace_back(mount::Bind{path, path, writable, mayBeMissing});
  }
  void tmpfs(const std::string &path, std::size_t bytes) {
    list.emplace_back(mount::Tmpfs{path, bytes});
  }
};

// The ports handed on, never one of the gateway's; the person's proxy is chained to instead.
std::expected<void, std::string> planNetwork(const PlanInput &in, Plan &plan) {
  for (const std::string_view name : forwardedBaseUrls(in.agent)) {
    const auto value = variable(in.environment, name);
    const auto port = value ? loopbackPort(*value) : std::nullopt;
    if (!port)
      continue;
    if (in.gatewayPorts.contains(*port))
      return std::unexpected(std::string(name) + " names port " + std::to_string(*port) +
                             " on loopback, a port of the gateway's own, which no run may reach");
    if (std::ranges::find(plan.forwarded, *port) == plan.forwarded.end())
      plan.forwarded.push_back(*port);
  }
  for (const std::string_view name : proxyNames)
    if (const auto value = variable(in.environment, name); value && !value->empty()) {
      plan.upstream = *value;
      break;
    }
  plan.proxyPort = insideProxyPort;
  while (std::ranges::find(plan.forwarded, plan.proxyPort) != plan.forwarded.end())
    ++plan.proxyPort;
  return {};
}

// The environment: no other backend's credential nor another agent's base URL, and the run's
// own proxy for every name.
void planEnvironment(const PlanInput &in, Plan &plan) {
  auto &env = plan.environment;
  const auto ownKeys = in.agent ? agentKeyVariables(*in.agent) : std::vector<std::string_view>{};
  const auto baseUrls = forwardedBaseUrls(in.agent);
  const auto allBaseUrls = baseUrlNames();
  for (const auto &entry : in.environment) {
    const std::string name = nameOf(entry);
    const bool otherBaseUrl = std::ranges::find(allBaseUrls, name) != allBaseUrls.end() &&
                              std::ranges::find(baseUrls, name) == baseUrls.end();
    if (!otherBaseUrl &&
        (!in.dropped.contains(name) || std::ranges::find(ownKeys, name) != ownKeys.end()))
      env.push_back(entry);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(plan.proxyPort);
  for (const std::string_view name : proxyNames)
    setVariable(env, name, url);
  // The run has no network but its own loopback: a host that the agent dialled itself would not
  // be reached, so the person's NO_PROXY is the run's proxy's to follow.
  for (const std::string_view name : {"NO_PROXY", "no_proxy"})
    if (const auto value = variable(env, name); value && !value->empty()) {
      plan.noProxy = *value;
      break;
    }
  const std::string direct = "localhost,127.0.0.1,::1";
  setVariable(env, "NO_PROXY", direct);
  setVariable(env, "no_proxy", direct);
}

bool anywhere(const PlanInput &in) {
  return std::ranges::any_of(in.places, [](const PlanPlace &p) { return p.path == "/"; });
}
bool rootWritable(const PlanInput &in) {
  return std::ranges::any_of(in.places,
                             [](const PlanPlace &p) { return p.path == "/" && p.writable; });
}

// The system: the whole root where a place is anywhere, else its folders and links by name; the
// run's own /dev, /proc and /tmp, and no shared folder of the machine's.
void planSystem(const PlanInput &in, Steps &s) {
  if (anywhere(in)) {
    s.bind("/", rootWritable(in), false);
  } else {
    for (const RootEntry &entry : in.system) {
      if (std::ranges::find(systemEntries, entry.path) == std::end(systemEntries))
        continue;
      if (entry.link)
        s.list.emplace_back(mount::Link{*entry.link, entry.path});
      else
        s.bind(entry.path, false, false);
    }
  }
  // The devices' own folder holds nothing the run makes: that goes to its bounded /dev/shm.
  s.list.emplace_back(mount::Dev{"/dev"});
  s.tmpfs("/dev/shm", runSharedMemoryBytes);
  s.list.emplace_back(mount::ReadOnly{"/dev"});
  s.list.emplace_back(mount::Proc{"/proc"});
  s.tmpfs("/tmp", runTempBytes);
  const auto placeLiesIn = [&](const std::string &folder) {
    return std::ranges::any_of(
        in.places, [&](const PlanPlace &p) { return p.path != "/" && within(p.path, folder); });
  };
  if (anywhere(in))
    for (const RootEntry &entry : in.system)
      if (std::ranges::find(sharedFolders, entry.path) != std::end(sharedFolders) && !entry.link &&
          !within(entry.path, "/dev") && !placeLiesIn(entry.path))
        s.tmpfs(entry.path, hidingBytes);
  // Anywhere includes the home, also where it lies in a folder that is the run's own.
  if (anywhere(in) && !in.home.empty() && !s.shows(in.home))
    s.bind(in.home, rootWritable(in));
}

// The places of the profile, the wider first; what a wider writable place holds is writable.
void planPlaces(const PlanInput &in, Steps &s) {
  std::vector<PlanPlace> places;
  for (const PlanPlace &place : in.places)
    if (place.path != "/" && place.path.starts_with('/') && !within(place.path, in.work))
      places.push_back(place);
  std::ranges::stable_sort(places, {},
                           [](const PlanPlace &p) { return std::ranges::count(p.path, '/'); });
  for (const PlanPlace &place : places) {
    const bool writable = place.writable || s.writes(place.path);
    if (s.shows(place.path) && s.writes(place.path) == writable)
      continue;
    s.bind(place.path, writable);
  }

  // A folder that the run writes on the way to one of the gateway's places or to the agent's
  // install is bound onto itself, before anything narrower: a mount point cannot be renamed or
  // removed, so the run cannot move the place aside and make its own at that path (a
  // configuration, a state, a program that runs later outside any enclosure). A link cannot be
  // one, and stays as it is.
  for (const std::string &folder : foldersOnTheWay(in))
    if (s.writes(folder) && !s.mountedAt(folder) && !in.links.contains(folder))
      s.bind(folder, true);
}

// The agent's program, read-only, with the links that lead to it, and its own state at its usual
// paths.
void planAgent(const PlanInput &in, Steps &s) {
  for (const auto &[path, text] : in.program.links)
    if (!s.shows(path))
      s.list.emplace_back(mount::Link{text, path});
  for (const auto &folder : in.program.folders)
    if (!s.shows(folder) || s.writes(folder))
      s.bind(folder, false);
  for (const StateBind &bind : in.state) {
    // Where this machine's files are shown, a path that is not there cannot be made to bind on.
    if (in.missing.contains(bind.target) && s.shows(bind.target))
      continue;
    s.list.emplace_back(mount::Bind{bind.source, bind.target, bind.writable, true});
  }
}

// The gateway's own places, and others' secrets, over whatever shows them.
void planHidings(const PlanInput &in, Steps &s) {
  for (const auto &folder : in.hidden)
    s.tmpfs(folder, hidingBytes);
  for (const auto &file : in.hiddenFiles)
    if (s.shows(file))
      s.list.emplace_back(mount::NullFile{file});
  for (const auto &path : in.readOnly)
    if (s.writes(path))
      s.list.emplace_back(mount::Bind{path, path, false, true});
  // The kernel's settings and the groups that bound the run are never the run's to change,
  // whatever it writes: a run of root's owns their files.
  for (const PlanPlace &place : in.places)
    if (const std::string at = place.path == "/" ? "/sys" : place.path;
        place.writable && within(at, "/sys") && s.writes(at))
      s.list.emplace_back(mount::Bind{at, at, false, true});
  for (const auto &file : in.credentialFiles)
    if (s.shows(file))
      s.list.emplace_back(mount::NullFile{file});
  for (const AgentPlace &place : in.agentPlaces)
    if (place.agent != in.agent && s.shows(place.path)) {
      if (place.folder)
        s.tmpfs(place.path, hidingBytes);
      else
        s.list.emplace_back(mount::NullFile{place.path});
    }
}

// The run's own folders, bound again over any hiding; its sockets; the configuration's sealed;
// the starter; and the run's root read-only.
void planOwn(const PlanInput &in, const Plan &plan, Steps &s) {
  s.bind(in.work, true, in.cwd != in.work);
  if (!in.cwd.empty() && !within(in.cwd, in.work) && !s.shows(in.cwd))
    s.bind(in.cwd, false, false);
  if (in.staged)
    s.bind(*in.staged, true, false);
  // Each socket alone, in a small folder of the run's own that it cannot write: it puts no link
  // or other socket in their place and nothing on the machine's disk.
  const std::string inside(insideSockets);
  s.tmpfs(inside, hidingBytes);
  std::vector<std::string> sockets = {"proxy"};
  for (const unsigned port : plan.forwarded)
    sockets.push_back("port-" + std::to_string(port));
  for (const std::string &socket : sockets)
    s.list.emplace_back(
        mount::Bind{in.sockets + "/" + socket, inside + "/" + socket, false, false});
  s.list.emplace_back(mount::ReadOnly{inside});

  // Empty and read-only, after what was bound again inside it: the remount is of the hiding
  // folder alone.
  for (const auto &folder : in.sealed) {
    s.tmpfs(folder, hidingBytes);
    s.list.emplace_back(mount::ReadOnly{folder});
  }

  // The starter runs the program; nothing the run does changes it. Where this machine's starter
  // is shown read-only already (installed in /usr), a bind of its own would change nothing.
  if (s.at(in.starter) != Sight{in.starter, false})
    s.bind(in.starter, false, false);
  // What the run makes outside its places goes nowhere: its own root is read-only.
  if (!rootWritable(in))
    s.list.emplace_back(mount::ReadOnly{"/"});
}

// The temporary folder stays the agent's where the run may write there and sees it; otherwise
// the run's is its own /tmp.
void planTemp(const PlanInput &in, const Steps &s, std::vector<std::string> &env) {
  const auto temp = variable(env, "TMPDIR");
  const std::string kept = temp && temp->starts_with('/') ? cleanedPath(*temp) : std::string();
  const auto inAny = [&](const std::vector<std::string> &folders) {
    return std::ranges::any_of(folders, [&](const std::string &f) { return within(kept, f); });
  };
  if (kept.empty() || kept == "/tmp" || !s.writes(kept) || inAny(in.hidden) || inAny(in.sealed))
    setVariable(env, "TMPDIR", "/tmp");
}

// The id of a run of root's inside its user namespace: an ordinary one.
constexpr const char *rootRunId = "65534";

// bwrap's words: the namespaces, the run's id and capabilities, the mounts, and the starter with
// its relays. The run holds no capability, whoever the person is: bwrap leaves root's run every
// one of its namespace, with which it could undo the mounts and the bounds of its enclosure. Its
// id inside is an ordinary one (on the machine's files it is still the person's), as an ordinary
// person's is: as id 0 without capabilities it could map no id into a user namespace of its own,
// which the agents' own sandboxes make.
std::vector<std::string> enclosureWords(const PlanInput &in, const Plan &plan) {
  std::vector<std::string> words = {in.bwrap,        "--unshare-user", "--unshare-pid",
                                    "--unshare-ipc", "--unshare-net",  "--die-with-parent",
                                    "--as-pid-1"};
  if (in.root)
    words.insert(words.end(), {"--uid", rootRunId, "--gid", rootRunId});
  words.insert(words.end(), {"--cap-drop", "ALL"});
  std::ranges::move(mountWords(plan.mounts), std::back_inserter(words));
  for (std::string word :
       {std::string("--chdir"), in.cwd.empty() ? in.work : in.cwd, std::string("--"), in.starter,
        std::string("keep"), std::to_string(in.grace), std::string("--init")})
    words.push_back(std::move(word));
  const auto relay = [&](unsigned port, const std::string &socket) {
    words.emplace_back("--relay");
    words.push_back(std::to_string(port) + "=" + std::string(insideSockets) + "/" + socket);
  };
  relay(plan.proxyPort, "proxy");
  for (const unsigned port : plan.forwarded)
    relay(port, "port-" + std::to_string(port));
  words.emplace_back("--");
  return words;
}

} // namespace

std::vector<PlanPlace> profilePlaces(const std::vector<Power> &powers, std::string_view home,
                                     std::string_view work) {
  std::vector<PlanPlace> places;
  for (const Power &power : powers) {
    if (power.powerTool != CliTool::ReadFiles && power.powerTool != CliTool::WriteFiles)
      continue;
    const bool writable = power.powerTool == CliTool::WriteFiles;
    if (std::holds_alternative<Anywhere>(power.powerReach)) {
      places.push_back({"/", writable});
      continue;
    }
    for (const Path &place : std::get<Within>(power.powerReach).withinPlaces)
      places.push_back({cleanedPath(placePath(home, work, place)), writable});
  }
  return places;
}

std::vector<std::string> foldersOnTheWay(const PlanInput &in) {
  std::vector<std::string> folders;
  for (const auto *list :
       {&in.hidden, &in.hiddenFiles, &in.sealed, &in.readOnly, &in.program.folders})
    for (const std::string &path : *list)
      for (auto folder = std::filesystem::path(cleanedPath(path)).parent_path();
           folder.has_relative_path(); folder = folder.parent_path())
        if (std::ranges::find(folders, folder.string()) == folders.end())
          folders.push_back(folder.string());
  std::ranges::stable_sort(folders, {},
                           [](const std::string &f) { return std::ranges::count(f, '/'); });
  return folders;
}

std::vector<std::string_view> agentKeyVariables(LlmCli agent) {
  const auto keys = agentEntry(agent).keys;
  return {keys.begin(), keys.end()};
}

std::optional<std::string> variable(const std::vector<std::string> &environment,
                                    std::string_view name) {
  for (const auto &entry : environment)
    if (named(entry, name))
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

std::optional<std::string_view> agentBaseUrlVariable(LlmCli agent) {
  return agentEntry(agent).baseUrl;
}

std::string cleanedPath(std::string_view path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/')
    clean.pop_back();
  return clean;
}

Sight sightAt(const std::vector<MountStep> &steps, std::string_view path) {
  // A remount read-only takes what was mounted at its target before it.
  const auto remounted = [&](std::size_t after, std::string_view target) {
    return std::any_of(steps.begin() + static_cast<std::ptrdiff_t>(after), steps.end(),
                       [&](const MountStep &step) {
                         const auto *ro = std::get_if<mount::ReadOnly>(&step);
                         return ro != nullptr && ro->target == target;
                       });
  };
  for (std::size_t i = steps.size(); i-- > 0;) {
    const MountStep &step = steps[i];
    const std::string &target = targetOf(step);
    if (std::holds_alternative<mount::ReadOnly>(step) ||
        (std::holds_alternative<mount::Link>(step) ? path != target : !within(path, target)))
      continue;
    Sight sight;
    if (const auto *bind = std::get_if<mount::Bind>(&step)) {
      const std::string_view rest = path.substr(target == "/" ? 0 : target.size());
      sight.machine = bind->source == "/" && !rest.empty() ? std::string(rest)
                                                           : bind->source + std::string(rest);
      sight.writable = bind->writable;
    } else {
      sight.writable =
          std::holds_alternative<mount::Tmpfs>(step) || std::holds_alternative<mount::Dev>(step);
    }
    sight.writable = sight.writable && !remounted(i + 1, target);
    return sight;
  }
  // The run's own root.
  return Sight{std::nullopt, !remounted(0, "/")};
}

std::vector<std::string> mountWords(const std::vector<MountStep> &mounts) {
  std::vector<std::string> words;
  const auto add = [&](std::initializer_list<std::string_view> more) {
    for (const auto word : more)
      words.emplace_back(word);
  };
  for (const MountStep &step : mounts)
    std::visit(
        [&]<class Step>(const Step &s) {
          if constexpr (std::is_same_v<Step, mount::Bind>)
            add({s.mayBeMissing ? (s.writable ? "--bind-try" : "--ro-bind-try")
                                : (s.writable ? "--bind" : "--ro-bind"),
                 s.source, s.target});
          else if constexpr (std::is_same_v<Step, mount::Tmpfs>)
            add({"--size", std::to_string(s.bytes), "--tmpfs", s.target});
          else if constexpr (std::is_same_v<Step, mount::Dev>)
            add({"--dev", s.target});
          else if constexpr (std::is_same_v<Step, mount::Proc>)
            add({"--proc", s.target});
          else if constexpr (std::is_same_v<Step, mount::NullFile>)
            add({"--ro-bind", "/dev/null", s.target});
          else if constexpr (std::is_same_v<Step, mount::Link>)
            add({"--symlink", s.text, s.target});
          else
            add({"--remount-ro", s.target});
        },
        step);
  return words;
}

std::expected<Plan, PlanRefused> planEnclosure(const PlanInput &in) {
  Plan plan;
  if (auto refused = planNetwork(in, plan); !refused)
    return std::unexpected(PlanRefused{std::move(refused.error())});
  planEnvironment(in, plan);
  Steps steps;
  planSystem(in, steps);
  planPlaces(in, steps);
  planAgent(in, steps);
  planHidings(in, steps);
  planOwn(in, plan, steps);
  planTemp(in, steps, plan.environment);
  plan.mounts = std::move(steps.list);
  plan.words = enclosureWords(in, plan);
  return plan;
}

} // namespace llm
