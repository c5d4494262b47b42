// The plan of a run's enclosure, asked what the run sees: for each grant, which places a run
// reaches, read-only or writable, and which are absent; whose secrets are hidden; which variables
// and ports each agent's run gets; and how much each folder of the run's own may hold.

#include "Program/EnclosurePlan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace llm {

void PrintTo(const Sight &sight, std::ostream *out) {
  *out << (sight.machine ? "this machine's " + *sight.machine : std::string("the run's own"))
       << (sight.writable ? ", writable" : ", read-only");
}

namespace {

enum class Seen { Absent, ReadOnly, Writable };

std::ostream &operator<<(std::ostream &out, Seen seen) {
  return out << (seen == Seen::Absent     ? "absent"
                 : seen == Seen::ReadOnly ? "read-only"
                                          : "writable");
}

// Whether the run sees this machine's files at the path, and may change them.
Seen seenAt(const Plan &plan, const std::string &path) {
  const Sight sight = sightAt(plan.mounts, path);
  return !sight.machine ? Seen::Absent : sight.writable ? Seen::Writable : Seen::ReadOnly;
}

const std::string home = "/home/p";
const std::string cache = home + "/.cache/marrowvane-gateway";
const std::string work = cache + "/origin-https_3a__2f__2f_a.test";
const std::string state = home + "/.local/state/marrowvane-gateway";
const std::string kept = state + "/agents/origin-a/backend-claude";
const std::string programs = home + "/src/gateway/build/release/bin";

PlanInput inputFor(std::vector<Power> powers, LlmCli agent) {
  PlanInput in;
  in.bwrap = "/usr/bin/bwrap";
  in.starter = programs + "/marrowvane-gateway-starter";
  in.system = {{"/usr", {}}, {"/etc", {}},     {"/bin", "usr/bin"}, {"/lib", "usr/lib"},
               {"/run", {}}, {"/var/tmp", {}}, {"/mnt", {}}};
  in.home = home;
  in.places = profilePlaces(powers, home, work);
  in.work = in.cwd = work;
  in.staged = "/tmp/marrowvane-staged1";
  in.agent = agent;
  if (agent == LlmCli::ClaudeCli) {
    in.program = {{{home + "/.local/bin/claude", home + "/.local/share/claude/versions/2.0.1"}},
                  {home + "/.local/share/claude/versions"}};
    in.state = {{kept + "/.claude", home + "/.claude", true},
                {home + "/.claude/.credentials.json", home + "/.claude/.credentials.json", false}};
  } else {
    in.program = {{{home + "/.npm/bin/codex", "../lib/node_modules/@openai/codex/bin/codex.js"}},
                  {home + "/.npm/lib/node_modules"}};
    in.state = {{kept + "/.codex", home + "/.codex", true}};
  }
  in.hidden = {state, cache};
  in.sealed = {home + "/.config/marrowvane-gateway"};
  in.readOnly = {programs};
  in.sockets = "/tmp/marrowvane-runs1/run1";
  in.environment = {"HOME=" + home, "PATH=/usr/bin:" + home + "/.local/bin"};
  in.root = false;
  return in;
}

Power power(CliTool tool, std::optional<std::vector<std::string>> places) {
  return *powerFromTool(tool, places);
}

TEST(EnclosurePlan, EachGrantReachesWhatItNamesAndNothingElse) {
  constexpr Seen A = Seen::Absent, R = Seen::ReadOnly, W = Seen::Writable;
  // The targets, and what each grant makes of them.
  const std::vector<std::string> targets = {home + "/.bashrc",
                                            home + "/.ssh/id_test",
                                            home + "/.config/autostart",
                                            home + "/a/notes",
                                            home + "/b/out",
                                            programs + "/marrowvane-gateway",
                                            cache + "/origin-b.test",
                                            state + "/events.jsonl",
                                            work + "/answer",
                                            "/usr/bin/env",
                                            "/run/dbus",
                                            "/var/tmp/x",
                                            "/mnt/disk",
                                            "/tmp/marrowvane-staged1/f"};
  struct Row {
    std::string grant;
    std::vector<Power> powers;
    std::vector<Seen> seen;
  };
  const std::vector<Row> rows = {
      {"none", {}, {A, A, A, A, A, A, A, A, W, R, A, A, A, W}},
      {"Web", {power(CliTool::UseWeb, std::nullopt)}, {A, A, A, A, A, A, A, A, W, R, A, A, A, W}},
      {"Run",
       {power(CliTool::RunCommands, std::nullopt)},
       {A, A, A, A, A, A, A, A, W, R, A, A, A, W}},
      {"Read ~/a",
       {power(CliTool::ReadFiles, std::vector<std::string>{"~/a"})},
       {A, A, A, R, A, A, A, A, W, R, A, A, A, W}},
      {"Write ~/b",
       {power(CliTool::WriteFiles, std::vector<std::string>{"~/b"})},
       {A, A, A, A, W, A, A, A, W, R, A, A, A, W}},
      {"Read anywhere",
       {power(CliTool::ReadFiles, std::nullopt)},
       {R, R, R, R, R, R, A, A, W, R, A, A, A, W}},
      {"Write ~",
       {power(CliTool::WriteFiles, std::vector<std::string>{"~"})},
       {W, W, W, W, W, R, A, A, W, R, A, A, A, W}},
  };
  for (const LlmCli agent : {LlmCli::ClaudeCli, LlmCli::CodexCli})
    for (const Row &row : rows) {
      SCOPED_TRACE((agent == LlmCli::ClaudeCli ? "claude, " : "codex, ") + row.grant);
      const auto plan = planEnclosure(inputFor(row.powers, agent));
      ASSERT_TRUE(plan) << plan.error().reason;
      for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(seenAt(*plan, targets[i]), row.seen[i]) << targets[i];
      // The agent's own state is its own, the other agent's is not there, and the person's
      // login is read; the install is never writable; the starter runs read-only.
      const bool claude = agent == LlmCli::ClaudeCli;
      EXPECT_EQ(seenAt(*plan, home + "/.claude/settings.json"), claude                         ? W
                                                                : row.grant == "Write ~"       ? W
                                                                : row.grant == "Read anywhere" ? R
                                                                                               : A);
      EXPECT_EQ(seenAt(*plan, home + "/.claude/.credentials.json"), claude                   ? R
                                                                    : row.grant == "Write ~" ? W
                                                                    : row.grant == "Read anywhere"
                                                                        ? R
                                                                        : A);
      EXPECT_EQ(seenAt(*plan, home + "/.codex/config.toml"), !claude                        ? W
                                                             : row.grant == "Write ~"       ? W
                                                             : row.grant == "Read anywhere" ? R
                                                                                            : A);
      EXPECT_EQ(seenAt(*plan, claude ? home + "/.local/share/claude/versions/2.0.1"
                                     : home + "/.npm/lib/node_modules/@openai/codex"),
                R);
      EXPECT_EQ(seenAt(*plan, programs + "/marrowvane-gateway-starter"), R);
      // The configuration's folder is there, empty and read-only, so a save from a run fails;
      // what the run makes outside its places goes nowhere.
      EXPECT_EQ(sightAt(plan->mounts, home + "/.config/marrowvane-gateway/config.json"), Sight{});
      EXPECT_FALSE(sightAt(plan->mounts, "/new").writable);
    }
}

// A folder that a run may write cannot be renamed once it is a mount point. Each such folder on
// the way to the gateway's own places or to the agent's install is one, so that no run moves
// them aside and puts its own configuration, state or program at their paths.
TEST(EnclosurePlan, NoFolderOnTheWayToTheGatewaysPlacesOrTheInstallCanBeMovedAside) {
  const auto mountPoints = [](const std::vector<MountStep> &mounts) {
    std::vector<std::string> points;
    for (const MountStep &step : mounts)
      if (const auto *bind = std::get_if<mount::Bind>(&step))
        points.push_back(bind->target);
      else if (const auto *tmpfs = std::get_if<mount::Tmpfs>(&step))
        points.push_back(tmpfs->target);
    return points;
  };
  const std::vector<std::pair<std::string, std::vector<Power>>> grants{
      {"Write ~", {power(CliTool::WriteFiles, std::vector<std::string>{"~"})}},
      {"Write ~/src", {power(CliTool::WriteFiles, std::vector<std::string>{"~/src"})}},
      {"Write ~/.local", {power(CliTool::WriteFiles, std::vector<std::string>{"~/.local"})}},
      {"Write anywhere", {power(CliTool::WriteFiles, std::nullopt)}}};
  for (const LlmCli agent : {LlmCli::ClaudeCli, LlmCli::CodexCli})
    for (const auto &[grant, powers] : grants) {
      SCOPED_TRACE((agent == LlmCli::ClaudeCli ? "claude, " : "codex, ") + grant);
      const PlanInput in = inputFor(powers, agent);
      const auto plan = planEnclosure(in);
      ASSERT_TRUE(plan) << plan.error().reason;
      const auto points = mountPoints(plan->mounts);
      std::vector<std::string> guarded = {state, cache, home + "/.config/marrowvane-gateway",
                                          programs};
      guarded.insert(guarded.end(), in.program.folders.begin(), in.program.folders.end());
      for (const std::string &place : guarded)
        for (auto folder = std::filesystem::path(place); folder.has_relative_path();
             folder = folder.parent_path())
          if (seenAt(*plan, folder.string()) == Seen::Writable) {
            EXPECT_NE(std::ranges::find(points, folder.string()), points.end())
                << folder.string() << ", on the way to " << place;
          }
      // What each place is stays as it was.
      EXPECT_EQ(seenAt(*plan, state + "/events.jsonl"), Seen::Absent);
      EXPECT_EQ(seenAt(*plan, programs + "/marrowvane-gateway"),
                grant == "Write ~/.local" ? Seen::Absent : Seen::ReadOnly);
      EXPECT_EQ(seenAt(*plan, in.program.folders.front() + "/x"), Seen::ReadOnly);
      EXPECT_EQ(seenAt(*plan, home + "/.local/new"),
                grant == "Write ~/src" ? Seen::Absent : Seen::Writable);
    }
}

TEST(EnclosurePlan, ALinkOnTheWayToTheGatewaysPlacesIsNoMountPoint) {
  PlanInput in =
      inputFor({power(CliTool::WriteFiles, std::vector<std::string>{"~"})}, LlmCli::ClaudeCli);
  in.links = {home + "/.config"};
  const auto plan = planEnclosure(in);
  ASSERT_TRUE(plan) << plan.error().reason;
  const auto bound = [&](const std::string &path) {
    return std::ranges::find(plan->mounts, MountStep{mount::Bind{path, path, true, true}}) !=
           plan->mounts.end();
  };
  EXPECT_FALSE(bound(home + "/.config"));
  EXPECT_TRUE(bound(home + "/.local"));
}

// The one look at bubblewrap's words: each step's, in the steps' order, between the namespaces
// and the starter with its relays.
TEST(EnclosurePlan, TheWordsAreTheStepsInTheirOrder) {
  PlanInput in = inputFor({}, LlmCli::ClaudeCli);
  in.environment.push_back("ANTHROPIC_BASE_URL=http://127.0.0.1:9000");
  const auto plan = planEnclosure(in);
  ASSERT_TRUE(plan);
  const std::string size = std::to_string(hidingBytes);
  const std::vector<std::string> expected = {
      "/usr/bin/bwrap", "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-net",
      "--die-with-parent", "--as-pid-1", "--cap-drop", "ALL",
      // The system by name, its links as links.
      "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc", "--symlink", "usr/bin", "/bin",
      "--symlink", "usr/lib", "/lib",
      // The run's own /dev, /proc and /tmp, each folder of its own bounded.
      "--dev", "/dev", "--size", std::to_string(runSharedMemoryBytes), "--tmpfs", "/dev/shm",
      "--remount-ro", "/dev", "--proc", "/proc", "--size", std::to_string(runTempBytes), "--tmpfs",
      "/tmp",
      // The agent's program through its link, and its state.
      "--symlink", home + "/.local/share/claude/versions/2.0.1", home + "/.local/bin/claude",
      "--ro-bind-try", home + "/.local/share/claude/versions",
      home + "/.local/share/claude/versions", "--bind-try", kept + "/.claude", home + "/.claude",
      "--ro-bind-try", home + "/.claude/.credentials.json", home + "/.claude/.credentials.json",
      // The gateway's own places.
      "--size", size, "--tmpfs", state, "--size", size, "--tmpfs", cache,
      // The run's own folders.
      "--bind", work, work, "--bind", "/tmp/marrowvane-staged1", "/tmp/marrowvane-staged1",
      // Its sockets, each alone in a small folder of its own that it cannot write.
      "--size", size, "--tmpfs", "/tmp/.marrowvane-run", "--ro-bind",
      "/tmp/marrowvane-runs1/run1/proxy", "/tmp/.marrowvane-run/proxy", "--ro-bind",
      "/tmp/marrowvane-runs1/run1/port-9000", "/tmp/.marrowvane-run/port-9000", "--remount-ro",
      "/tmp/.marrowvane-run", "--size", size, "--tmpfs", home + "/.config/marrowvane-gateway",
      "--remount-ro", home + "/.config/marrowvane-gateway", "--ro-bind", in.starter, in.starter,
      "--remount-ro", "/", "--chdir", work, "--", in.starter, "keep", "1", "--init", "--relay",
      "3128=/tmp/.marrowvane-run/proxy", "--relay", "9000=/tmp/.marrowvane-run/port-9000", "--"};
  EXPECT_EQ(plan->words, expected);
}

// Whoever the person is, the run holds no capability, and the kernel's settings and its groups'
// bounds in /sys are read-only to it whatever it writes; root's run has an ordinary id inside.
TEST(EnclosurePlan, TheRunHoldsNoCapabilityWhoeverThePersonIs) {
  constexpr Seen A = Seen::Absent, R = Seen::ReadOnly, W = Seen::Writable;
  const std::vector<std::string> ordinary = {"--cap-drop", "ALL"};
  const std::vector<std::string> root = {"--uid", "65534", "--gid", "65534", "--cap-drop", "ALL"};
  struct Row {
    std::string grant;
    std::vector<Power> powers;
    bool root;
    std::vector<std::string> words;
    Seen groups, kernel, bashrc;
  };
  const std::vector<Row> rows = {
      {"none", {}, false, ordinary, A, A, A},
      {"none, as root", {}, true, root, A, A, A},
      {"Read anywhere, as root", {power(CliTool::ReadFiles, std::nullopt)}, true, root, R, R, R},
      {"Write anywhere", {power(CliTool::WriteFiles, std::nullopt)}, false, ordinary, R, R, W},
      {"Write anywhere, as root", {power(CliTool::WriteFiles, std::nullopt)}, true, root, R, R, W},
      {"Write /sys/fs/cgroup, as root",
       {power(CliTool::WriteFiles, std::vector<std::string>{"/sys/fs/cgroup"})},
       true,
       root,
       R,
       A,
       A},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.grant);
    PlanInput in = inputFor(row.powers, LlmCli::CodexCli);
    in.root = row.root;
    const auto plan = planEnclosure(in);
    ASSERT_TRUE(plan) << plan.error().reason;
    const auto after = std::ranges::find(plan->words, "--as-pid-1") + 1;
    EXPECT_EQ(
        std::vector<std::string>(after, after + static_cast<std::ptrdiff_t>(row.words.size())),
        row.words);
    EXPECT_EQ(seenAt(*plan, "/sys/fs/cgroup/pids/run1/pids.max"), row.groups);
    EXPECT_EQ(seenAt(*plan, "/sys/kernel/mm/transparent_hugepage/enabled"), row.kernel);
    EXPECT_EQ(seenAt(*plan, home + "/.bashrc"), row.bashrc);
  }
}

TEST(EnclosurePlan, PlacesInSharedFoldersAndTheHomeAreShownWhereTheGrantHoldsThem) {
  // A place in a shared folder is shown over the run's own, whatever else is granted.
  const auto shared = planEnclosure(
      inputFor({power(CliTool::ReadFiles, std::nullopt),
                power(CliTool::ReadFiles, std::vector<std::string>{"/tmp/shared", "/run/x"})},
               LlmCli::ClaudeCli));
  ASSERT_TRUE(shared);
  EXPECT_EQ(seenAt(*shared, "/tmp/shared/f"), Seen::ReadOnly);
  EXPECT_EQ(seenAt(*shared, "/tmp/other"), Seen::Absent);
  EXPECT_EQ(seenAt(*shared, "/run/x/y"), Seen::ReadOnly);

  // Anywhere holds the home, also one that lies in the temporary folder.
  PlanInput inTmp = inputFor({power(CliTool::ReadFiles, std::nullopt)}, LlmCli::CodexCli);
  inTmp.home = "/tmp/home";
  const auto tmpHome = planEnclosure(inTmp);
  ASSERT_TRUE(tmpHome);
  EXPECT_EQ(seenAt(*tmpHome, "/tmp/home/notes"), Seen::ReadOnly);

  // An agent's folder that the person does not have cannot be bound where the home is shown:
  // the run goes on without it, rather than failing to start.
  PlanInput noState = inputFor({power(CliTool::ReadFiles, std::nullopt)}, LlmCli::CodexCli);
  noState.missing = {home + "/.codex"};
  const auto without = planEnclosure(noState);
  ASSERT_TRUE(without);
  EXPECT_FALSE(std::ranges::any_of(without->mounts, [&](const MountStep &step) {
    return std::visit([&](const auto &s) { return s.target == home + "/.codex"; }, step);
  }));
}

// A starter that the system's folders show read-only needs no bind of its own; where the run
// could write there, it is bound read-only over what shows it.
TEST(EnclosurePlan, TheStarterIsBoundOnlyWhereNothingShowsItReadOnly) {
  for (const bool writeAnywhere : {false, true}) {
    SCOPED_TRACE(writeAnywhere ? "Write anywhere" : "none");
    PlanInput in =
        inputFor(writeAnywhere ? std::vector<Power>{power(CliTool::WriteFiles, std::nullopt)}
                               : std::vector<Power>{},
                 LlmCli::ClaudeCli);
    in.starter = "/usr/local/bin/marrowvane-gateway-starter";
    const auto plan = planEnclosure(in);
    ASSERT_TRUE(plan) << plan.error().reason;
    EXPECT_EQ(seenAt(*plan, in.starter), Seen::ReadOnly);
    EXPECT_EQ(std::ranges::count(plan->mounts, MountStep{mount::Bind{in.starter, in.starter}}),
              writeAnywhere ? 1 : 0);
  }
}

TEST(EnclosurePlan, TheEnvironmentKeepsTheAgentsOwnKeysAndNamesTheRunsOwnProxy) {
  for (const LlmCli agent : {LlmCli::ClaudeCli, LlmCli::CodexCli}) {
    SCOPED_TRACE(agent == LlmCli::ClaudeCli ? "claude" : "codex");
    PlanInput in = inputFor({}, agent);
    in.environment = {"HOME=/home/p",
                      "OPENAI_API_KEY=sk-backend",
                      "MISTRAL_KEY=m",
                      "ANTHROPIC_API_KEY=a",
                      "HTTPS_PROXY=http://127.0.0.1:8888",
                      "all_proxy=socks5://127.0.0.1:1080",
                      "NO_PROXY=intranet",
                      "TMPDIR=/home/p/tmp"};
    in.dropped = {"OPENAI_API_KEY", "MISTRAL_KEY", "ANTHROPIC_API_KEY"};
    in.gatewayPorts = {8787};
    const auto plan = planEnclosure(in);
    ASSERT_TRUE(plan) << plan.error().reason;
    std::map<std::string, std::string> env;
    for (const auto &entry : plan->environment)
      env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    const bool claude = agent == LlmCli::ClaudeCli;
    EXPECT_EQ(env.contains("OPENAI_API_KEY"), !claude);
    EXPECT_EQ(env.contains("ANTHROPIC_API_KEY"), claude);
    EXPECT_FALSE(env.contains("MISTRAL_KEY"));
    // The person's proxy is chained to, never handed on; every proxy name is the run's own.
    EXPECT_EQ(plan->forwarded, std::vector<unsigned>{});
    EXPECT_EQ(plan->upstream, "http://127.0.0.1:8888");
    for (const char *name :
         {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy"})
      EXPECT_EQ(env[name], "http://127.0.0.1:3128") << name;
    // The hosts that the person's NO_PROXY names are the run's proxy's to reach directly: the
    // run itself reaches only its loopback.
    EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1");
    EXPECT_EQ(env["no_proxy"], "localhost,127.0.0.1,::1");
    EXPECT_EQ(plan->noProxy, "intranet");
    // A temporary folder the run cannot write is its own /tmp instead.
    EXPECT_EQ(env["TMPDIR"], "/tmp");
  }

  PlanInput in = inputFor({}, LlmCli::ClaudeCli);
  in.environment = {"ANTHROPIC_BASE_URL=http://localhost:8787/v1"};
  in.gatewayPorts = {8787};
  EXPECT_EQ(planEnclosure(in).error().reason,
            "ANTHROPIC_BASE_URL names port 8787 on loopback, a port "
            "of the gateway's own, which no run may reach");
  // Another agent's base URL is no concern of the run's: it is not handed on at all.
  in.agent = LlmCli::CodexCli;
  EXPECT_TRUE(planEnclosure(in));
}

// Each agent's run is handed its own agent's base URL alone, its port forwarded; a run of no
// agent named (a listing, a discovery) each of them.
TEST(EnclosurePlan, OnlyTheRunsOwnAgentsBaseUrlIsHandedOn) {
  struct Row {
    std::string name;
    std::optional<LlmCli> agent;
    std::vector<std::string> kept;
    std::vector<unsigned> forwarded;
  };
  const std::string anthropic = "ANTHROPIC_BASE_URL=http://127.0.0.1:9000";
  const std::string openai = "OPENAI_BASE_URL=http://localhost:9100/v1";
  const std::vector<Row> rows = {{"claude", LlmCli::ClaudeCli, {anthropic}, {9000}},
                                 {"codex", LlmCli::CodexCli, {openai}, {9100}},
                                 {"agy", LlmCli::AgyCli, {}, {}},
                                 {"no agent", std::nullopt, {anthropic, openai}, {9000, 9100}}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    PlanInput in = inputFor({power(CliTool::UseWeb, std::nullopt)}, LlmCli::ClaudeCli);
    in.agent = row.agent;
    in.environment = {anthropic, openai, "HOME=" + home};
    const auto plan = planEnclosure(in);
    ASSERT_TRUE(plan) << plan.error().reason;
    std::vector<std::string> baseUrls;
    for (const auto &entry : plan->environment)
      if (entry.find("_BASE_URL=") != std::string::npos)
        baseUrls.push_back(entry);
    EXPECT_EQ(baseUrls, row.kept);
    EXPECT_EQ(plan->forwarded, row.forwarded);
    EXPECT_EQ(plan->proxyPort, 3128u);
  }
}

// The files that the configuration names as credentials, and the other agents' login and state,
// are not there for any run, whatever it reads or writes; the run's own agent keeps its own.
TEST(EnclosurePlan, OthersSecretsAreHiddenWhateverTheGrant) {
  const std::string keyFile = "/srv/keys/openai.key", homeKey = home + "/keys/mistral.key";
  const std::vector<std::pair<std::string, std::vector<Power>>> grants = {
      {"Read anywhere", {power(CliTool::ReadFiles, std::nullopt)}},
      {"Write anywhere", {power(CliTool::WriteFiles, std::nullopt)}},
      {"Read /srv and ~/.codex, ~/.claude",
       {power(CliTool::ReadFiles, std::vector<std::string>{"/srv", "~/.codex", "~/.claude"})}},
      {"Write ~", {power(CliTool::WriteFiles, std::vector<std::string>{"~"})}},
      {"none", {}}};
  for (const LlmCli agent : {LlmCli::ClaudeCli, LlmCli::CodexCli})
    for (const auto &[grant, powers] : grants) {
      const bool claude = agent == LlmCli::ClaudeCli;
      SCOPED_TRACE((claude ? "claude, " : "codex, ") + grant);
      PlanInput in = inputFor(powers, agent);
      in.credentialFiles = {keyFile, homeKey};
      in.agentPlaces = {{LlmCli::ClaudeCli, home + "/.claude", true},
                        {LlmCli::ClaudeCli, home + "/.claude.json", false},
                        {LlmCli::CodexCli, home + "/.codex", true},
                        {LlmCli::AgyCli, home + "/.agy", true}};
      const auto plan = planEnclosure(in);
      ASSERT_TRUE(plan) << plan.error().reason;
      for (const std::string &hidden :
           {keyFile, homeKey, home + (claude ? "/.codex/auth.json" : "/.claude/.credentials.json"),
            home + (claude ? "/.codex/config.toml" : "/.claude/settings.json"),
            home + "/.agy/oauth.json"})
        EXPECT_EQ(sightAt(plan->mounts, hidden).machine, std::nullopt) << hidden;
      if (!claude)
        EXPECT_EQ(sightAt(plan->mounts, home + "/.claude.json").machine, std::nullopt);
      // The run's own state is its kept folder, and claude reads the person's login.
      EXPECT_EQ(seenAt(*plan, home + (claude ? "/.claude/settings.json" : "/.codex/config.toml")),
                Seen::Writable);
      EXPECT_EQ(sightAt(plan->mounts, home + (claude ? "/.claude/x" : "/.codex/x")).machine,
                (claude ? kept + "/.claude/x" : kept + "/.codex/x"));
      if (claude)
        EXPECT_EQ(seenAt(*plan, home + "/.claude/.credentials.json"), Seen::ReadOnly);
      // The other places of the grant stay as they are.
      EXPECT_EQ(seenAt(*plan, (grant == "Write ~" ? home : std::string()) + "/srv/keys/other"),
                grant == "none"              ? Seen::Absent
                : grant.starts_with("Write") ? Seen::Writable
                                             : Seen::ReadOnly);
    }
}

// Every folder of the run's own holds a bounded amount: its /tmp enough for an agent's work, a
// folder that only hides a few KiB.
TEST(EnclosurePlan, EveryFolderOfTheRunsOwnIsBounded) {
  PlanInput in = inputFor({power(CliTool::ReadFiles, std::nullopt)}, LlmCli::ClaudeCli);
  in.agentPlaces = {{LlmCli::CodexCli, home + "/.codex", true}};
  const auto plan = planEnclosure(in);
  ASSERT_TRUE(plan);
  std::map<std::string, std::size_t> sizes;
  for (const MountStep &step : plan->mounts)
    if (const auto *tmpfs = std::get_if<mount::Tmpfs>(&step))
      sizes[tmpfs->target] = tmpfs->bytes;
  const std::map<std::string, std::size_t> expected = {
      {"/tmp", runTempBytes},
      {"/dev/shm", runSharedMemoryBytes},
      {"/run", hidingBytes},
      {"/var/tmp", hidingBytes},
      {"/mnt", hidingBytes},
      {state, hidingBytes},
      {cache, hidingBytes},
      {home + "/.codex", hidingBytes},
      {home + "/.config/marrowvane-gateway", hidingBytes},
      {std::string(insideSockets), hidingBytes}};
  EXPECT_EQ(sizes, expected);
  // The devices' folder takes nothing the run makes but in its /dev/shm; the sockets' folder
  // nothing at all, and its proxy's socket is the one made for it.
  EXPECT_FALSE(sightAt(plan->mounts, "/dev/new").writable);
  EXPECT_TRUE(sightAt(plan->mounts, "/dev/shm/new").writable);
  EXPECT_FALSE(sightAt(plan->mounts, std::string(insideSockets) + "/new").writable);
  EXPECT_EQ(sightAt(plan->mounts, std::string(insideSockets) + "/proxy"),
            (Sight{in.sockets + "/proxy", false}));
}

// What a step shows: a bind this machine's source below its target, a later step over an earlier
// one, a remount only what was mounted at its own target, a link only its own path.
TEST(EnclosurePlan, TheSightAtAPathIsTheLastStepThatHoldsIt) {
  const std::vector<MountStep> steps = {mount::Bind{"/", "/", false, false},
                                        mount::Tmpfs{"/tmp", 1024},
                                        mount::Bind{"/k/s", "/h/.s", true, true},
                                        mount::Bind{"/h/w", "/h/w", true, false},
                                        mount::Tmpfs{"/h", 1024},
                                        mount::Bind{"/h/w", "/h/w", true, false},
                                        mount::NullFile{"/etc/key"},
                                        mount::Link{"usr/bin", "/bin"},
                                        mount::ReadOnly{"/h"}};
  struct Row {
    std::string path;
    Sight sight;
  };
  const std::vector<Row> rows = {
      {"/usr/x", {"/usr/x", false}},       {"/", {"/", false}},
      {"/tmp/x", {std::nullopt, true}},    {"/h/.s/f", {std::nullopt, false}},
      {"/h/w/f", {"/h/w/f", true}},        {"/h/other", {std::nullopt, false}},
      {"/etc/key", {std::nullopt, false}}, {"/etc/keys", {"/etc/keys", false}},
      {"/bin", {std::nullopt, false}},     {"/bin/sh", {"/bin/sh", false}}};
  for (const Row &row : rows)
    EXPECT_EQ(sightAt(steps, row.path), row.sight) << row.path;
  EXPECT_EQ(sightAt({mount::Bind{"/k/s", "/h/.s", true, true}}, "/h/.s/f"),
            (Sight{"/k/s/f", true}));
  EXPECT_EQ(sightAt({}, "/x"), (Sight{std::nullopt, true}));
  EXPECT_EQ(sightAt({mount::ReadOnly{"/"}}, "/x"), Sight{});
}

} // namespace
} // namespace llm
