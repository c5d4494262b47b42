#include "Program/EnclosurePlan.hpp"

#include "Program/AddressPolicy.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <variant>

namespace llm {
namespace {

// The place's path without "." and ".." and without a slash at its end.
std::string cleaned(std::string_view path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/')
    clean.pop_back();
  return clean;
}

bool within(std::string_view path, std::string_view place) {
  if (place == "/")
    return path.starts_with('/');
  return path == place ||
         (path.size() > place.size() && path.starts_with(place) && path[place.size()] == '/');
}

// The environment's loopback addresses that are handed to the agent, one port each.
constexpr std::string_view baseUrlNames[] = {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL"};
// The person's proxy, in the order in which it is taken, and the names through which the run's
// own proxy is named instead.
constexpr std::string_view proxyNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "ALL_PROXY",   "all_proxy"};
// The loopback port inside an enclosure on which the run's proxy is reached, when no forwarded
// port takes it.
constexpr unsigned insideProxyPort = 3128;

// The loopback port that a URL names, when its host is this machine's loopback.
std::optional<unsigned> loopbackPort(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  const auto parts = splitAuthority(rest);
  if (!parts ||
      (parts->first != "127.0.0.1" && parts->first != "localhost" && parts->first != "::1"))
    return std::nullopt;
  return portOf(parts->second, url.substr(0, scheme) == "https" ? 443 : 80);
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

// The words in the making, and what they show so far: the places of this machine, read-only or
// writable, and the run's own (its /dev, /proc, /tmp and the hidings), later ones over earlier.
struct Words {
  enum class Kind { Own, ReadOnly, Writable };
  struct Shown {
    std::string path;
    Kind kind;
    // Bound from elsewhere (the agent's kept state): what it shows is not the machine's there.
    bool moved = false;
  };
  std::vector<std::string> words;
  std::vector<Shown> shown;

  void add(std::initializer_list<std::string_view> more) {
    for (const auto word : more)
      words.emplace_back(word);
  }
  void bind(const std::string &path, bool writable, bool mayBeMissing = true) {
    if (mayBeMissing)
      add({writable ? "--bind-try" : "--ro-bind-try", path, path});
    else
      add({writable ? "--bind" : "--ro-bind", path, path});
    shown.push_back({path, writable ? Kind::Writable : Kind::ReadOnly});
  }
  // A folder of the run's own over whatever was there.
  void own(std::string_view option, const std::string &path) {
    add({option, path});
    shown.push_back({path, Kind::Own});
  }
  const Shown *showing(const std::string &path) const {
    for (auto p = shown.rbegin(); p != shown.rend(); ++p)
      if (within(path, p->path))
        return &*p;
    return nullptr;
  }
  std::optional<Kind> at(const std::string &path) const {
    const Shown *p = showing(path);
    return p ? std::optional(p->kind) : std::nullopt;
  }
  // Whether the path is this machine's in the run, and writable there.
  bool shows(const std::string &path) const {
    const auto kind = at(path);
    return kind && *kind != Kind::Own;
  }
  bool writable(const std::string &path) const { return at(path) == Kind::Writable; }
  bool mountedAt(const std::string &path) const {
    return std::ranges::any_of(shown, [&](const Shown &s) { return s.path == path; });
  }
};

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
      places.push_back({cleaned(placePath(home, work, place)), writable});
  }
  return places;
}

std::vector<std::string> foldersOnTheWay(const PlanInput &in) {
  std::vector<std::string> folders;
  for (const auto *list :
       {&in.hidden, &in.hiddenFiles, &in.sealed, &in.readOnly, &in.program.folders})
    for (const std::string &path : *list)
      for (auto folder = std::filesystem::path(cleaned(path)).parent_path();
           folder.has_relative_path(); folder = folder.parent_path())
        if (std::ranges::find(folders, folder.string()) == folders.end())
          folders.push_back(folder.string());
  std::ranges::stable_sort(folders, {},
                           [](const std::string &f) { return std::ranges::count(f, '/'); });
  return folders;
}

std::vector<std::string_view> agentKeyVariables(LlmCli agent) {
  switch (agent) {
  case LlmCli::ClaudeCli:
    return {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
  case LlmCli::CodexCli:
    return {"OPENAI_API_KEY", "CODEX_API_KEY"};
  case LlmCli::AgyCli:
    return {"GEMINI_API_KEY", "GOOGLE_API_KEY"};
  }
  return {};
}

std::optional<std::string> variable(const std::vector<std::string> &environment,
                                    std::string_view name) {
  for (const auto &entry : environment)
    if (named(entry, name))
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

std::expected<Plan, std::string> planEnclosure(const PlanInput &in) {
  Plan plan;

  // The ports handed on, never one of the gateway's; the person's proxy is chained to instead.
  for (const std::string_view name : baseUrlNames) {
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

  // The environment: no other backend's credential, and the run's own proxy for every name.
  auto &env = plan.environment;
  const auto ownKeys = in.agent ? agentKeyVariables(*in.agent) : std::vector<std::string_view>{};
  for (const auto &entry : in.environment) {
    const std::string name = nameOf(entry);
    if (!in.dropped.contains(name) || std::ranges::find(ownKeys, name) != ownKeys.end())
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

  Words w;
  w.add({in.bwrap, "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-net",
         "--die-with-parent", "--as-pid-1"});

  // The system: the whole root where a place is anywhere, else its folders and links by name.
  const auto anywhere =
      std::ranges::find_if(in.places, [](const PlanPlace &p) { return p.path == "/"; });
  bool rootWritable = false;
  if (anywhere != in.places.end()) {
    rootWritable = std::ranges::any_of(
        in.places, [](const PlanPlace &p) { return p.path == "/" && p.writable; });
    w.bind("/", rootWritable, false);
  } else {
    for (const RootEntry &entry : in.system) {
      if (std::ranges::find(systemEntries, entry.path) == std::end(systemEntries))
        continue;
      if (entry.link)
        w.add({"--symlink", *entry.link, entry.path});
      else
        w.bind(entry.path, false, false);
    }
  }
  w.own("--dev", "/dev");
  w.own("--proc", "/proc");
  w.own("--tmpfs", "/tmp");
  const auto placeLiesIn = [&](const std::string &folder) {
    return std::ranges::any_of(
        in.places, [&](const PlanPlace &p) { return p.path != "/" && within(p.path, folder); });
  };
  if (anywhere != in.places.end())
    for (const RootEntry &entry : in.system)
      if (std::ranges::find(sharedFolders, entry.path) != std::end(sharedFolders) && !entry.link &&
          !within(entry.path, "/dev") && !placeLiesIn(entry.path))
        w.own("--tmpfs", entry.path);
  // Anywhere includes the home, also where it lies in a folder that is the run's own.
  if (anywhere != in.places.end() && !in.home.empty() && !w.shows(in.home))
    w.bind(in.home, rootWritable);

  // The places of the profile, the wider first; what a wider writable place holds is writable.
  std::vector<PlanPlace> places;
  for (const PlanPlace &place : in.places)
    if (place.path != "/" && place.path.starts_with('/') && !within(place.path, in.work))
      places.push_back(place);
  std::ranges::stable_sort(places, {},
                           [](const PlanPlace &p) { return std::ranges::count(p.path, '/'); });
  for (const PlanPlace &place : places) {
    const bool writable = place.writable || w.writable(place.path);
    if (w.shows(place.path) && w.writable(place.path) == writable)
      continue;
    w.bind(place.path, writable);
  }

  // A folder that the run writes on the way to one of the gateway's places or to the agent's
  // install is bound onto itself, before anything narrower: a mount point cannot be renamed or
  // removed, so the run cannot move the place aside and make its own at that path (a
  // configuration, a state, a program that runs later outside any enclosure). A link cannot be
  // one, and stays as it is.
  for (const std::string &folder : foldersOnTheWay(in))
    if (w.writable(folder) && !w.mountedAt(folder) && !in.links.contains(folder))
      w.bind(folder, true);

  // The agent's program, read-only, with the links that lead to it.
  for (const auto &[path, text] : in.program.links)
    if (!w.shows(path))
      w.add({"--symlink", text, path});
  for (const auto &folder : in.program.folders)
    if (!w.shows(folder) || w.writable(folder))
      w.bind(folder, false);

  // The agent's own state at its usual paths.
  for (const StateBind &bind : in.state) {
    // Where this machine's files are shown, a path that is not there cannot be made to bind on.
    if (in.missing.contains(bind.target) && w.shows(bind.target))
      continue;
    w.add({bind.writable ? "--bind-try" : "--ro-bind-try", bind.source, bind.target});
    w.shown.push_back({bind.target, bind.writable ? Words::Kind::Writable : Words::Kind::ReadOnly,
                       bind.source != bind.target});
  }

  // The gateway's own places, over whatever shows them.
  for (const auto &folder : in.hidden)
    w.own("--tmpfs", folder);
  for (const auto &file : in.hiddenFiles)
    if (w.shows(file))
      w.add({"--ro-bind", "/dev/null", file});
  for (const auto &path : in.readOnly)
    if (w.shows(path) && w.writable(path))
      w.add({"--ro-bind-try", path, path});

  // The run's own folders, bound again over any hiding.
  w.bind(in.work, true, in.cwd != in.work);
  if (!in.cwd.empty() && !within(in.cwd, in.work) && !w.shows(in.cwd))
    w.bind(in.cwd, false, false);
  if (in.staged)
    w.bind(*in.staged, true, false);
  w.add({"--bind", in.sockets, insideSockets});

  // Empty and read-only, after what was bound again inside it: the remount is of the hiding
  // folder alone.
  for (const auto &folder : in.sealed)
    w.add({"--tmpfs", folder, "--remount-ro", folder});

  // The starter runs the program; nothing the run does changes it. Where it is shown read-only
  // already (installed in /usr), a bind of its own would change nothing.
  if (const auto *shown = w.showing(in.starter);
      !shown || shown->kind != Words::Kind::ReadOnly || shown->moved)
    w.bind(in.starter, false, false);
  // What the run makes outside its places goes nowhere: its own root is read-only.
  if (!rootWritable)
    w.add({"--remount-ro", "/"});

  // The temporary folder stays the agent's where the run may write there and sees it; otherwise
  // the run's is its own /tmp.
  const auto temp = variable(env, "TMPDIR");
  const std::string keptTemp = temp && temp->starts_with('/') ? cleaned(*temp) : std::string();
  if (keptTemp.empty() || keptTemp == "/tmp" || !w.writable(keptTemp) ||
      std::ranges::any_of(in.hidden, [&](const std::string &h) { return within(keptTemp, h); }) ||
      std::ranges::any_of(in.sealed, [&](const std::string &s) { return within(keptTemp, s); }))
    setVariable(env, "TMPDIR", "/tmp");

  w.add({"--chdir", in.cwd.empty() ? in.work : in.cwd, "--", in.starter, "keep",
         std::to_string(in.grace), "--init"});
  const auto relay = [&](unsigned port, const std::string &socket) {
    w.words.emplace_back("--relay");
    w.words.push_back(std::to_string(port) + "=" + std::string(insideSockets) + "/" + socket);
  };
  relay(plan.proxyPort, "proxy");
  for (const unsigned port : plan.forwarded)
    relay(port, "port-" + std::to_string(port));
  w.words.emplace_back("--");
  plan.words = std::move(w.words);
  return plan;
}

} // namespace llm
