// The plan of a run's enclosure, read back as the file system that bubblewrap would make of it:
// for each grant, which places a run reaches, read-only or writable, and which are absent.

#include "Program/EnclosurePlan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace llm {
namespace {

enum class Seen { Absent, ReadOnly, Writable };

std::ostream &operator<<(std::ostream &out, Seen seen) {
  return out << (seen == Seen::Absent     ? "absent"
                 : seen == Seen::ReadOnly ? "read-only"
                                          : "writable");
}

bool within(const std::string &path, const std::string &place) {
  return place == "/" || path == place || path.starts_with(place + "/");
}

// What a path is inside the enclosure that the words make: the last mount that holds it decides,
// and the run's own root holds nothing.
Seen seenAt(const std::vector<std::string> &words, const std::string &path) {
  struct Mount {
    std::string target;
    Seen seen;
  };
  std::vector<Mount> mounts;
  for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    const std::string &w = words[i];
    if (w == "--bind" || w == "--bind-try" || w == "--ro-bind" || w == "--ro-bind-try") {
      const bool empty = words[i + 1] == "/dev/null";
      mounts.push_back({words[i + 2], empty                   ? Seen::Absent
                                      : w.starts_with("--ro") ? Seen::ReadOnly
                                                              : Seen::Writable});
      i += 2;
    } else if (w == "--tmpfs" || w == "--dev" || w == "--proc" || w == "--symlink" ||
               w == "--chdir") {
      if (w == "--symlink")
        ++i;
      if (w != "--chdir")
        mounts.push_back({words[i + 1], Seen::Absent});
      ++i;
    } else if (w == "--remount-ro") {
      ++i;
    }
  }
  for (auto m = mounts.rbegin(); m != mounts.rend(); ++m)
    if (within(path, m->target))
      return m->seen;
  return Seen::Absent;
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
      ASSERT_TRUE(plan) << plan.error();
      ASSERT_EQ(plan->words.front(), "/usr/bin/bwrap");
      for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(seenAt(plan->words, targets[i]), row.seen[i]) << targets[i];
      // The agent's own state is its own, the other agent's is not there, and the person's
      // login is read; the install is never writable; the starter runs read-only.
      const bool claude = agent == LlmCli::ClaudeCli;
      EXPECT_EQ(seenAt(plan->words, home + "/.claude/settings.json"), claude                   ? W
                                                                      : row.grant == "Write ~" ? W
                                                                      : row.grant == "Read anywhere"
                                                                          ? R
                                                                          : A);
      EXPECT_EQ(seenAt(plan->words, home + "/.claude/.credentials.json"),
                claude                         ? R
                : row.grant == "Write ~"       ? W
                : row.grant == "Read anywhere" ? R
                                               : A);
      EXPECT_EQ(seenAt(plan->words, home + "/.codex/config.toml"), !claude                  ? W
                                                                   : row.grant == "Write ~" ? W
                                                                   : row.grant == "Read anywhere"
                                                                       ? R
                                                                       : A);
      EXPECT_EQ(seenAt(plan->words, claude ? home + "/.local/share/claude/versions/2.0.1"
                                           : home + "/.npm/lib/node_modules/@openai/codex"),
                R);
      EXPECT_EQ(seenAt(plan->words, programs + "/marrowvane-gateway-starter"), R);
      // The configuration's folder is there, empty and read-only, so a save from a run fails.
      EXPECT_EQ(seenAt(plan->words, home + "/.config/marrowvane-gateway/config.json"), A);
    }
}

// A folder that a run may write cannot be renamed once it is a mount point. Each such folder on
// the way to the gateway's own places or to the agent's install is one, so that no run moves
// them aside and puts its own configuration, state or program at their paths.
TEST(EnclosurePlan, NoFolderOnTheWayToTheGatewaysPlacesOrTheInstallCanBeMovedAside) {
  const auto mountPoints = [](const std::vector<std::string> &words) {
    std::vector<std::string> points;
    for (std::size_t i = 1; i + 2 < words.size() && words[i] != "--"; ++i)
      if (words[i].starts_with("--bind") || words[i].starts_with("--ro-bind"))
        points.push_back(words[i + 2]);
      else if (words[i] == "--tmpfs")
        points.push_back(words[i + 1]);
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
      ASSERT_TRUE(plan) << plan.error();
      const auto points = mountPoints(plan->words);
      std::vector<std::string> guarded = {state, cache, home + "/.config/marrowvane-gateway",
                                          programs};
      guarded.insert(guarded.end(), in.program.folders.begin(), in.program.folders.end());
      for (const std::string &place : guarded)
        for (auto folder = std::filesystem::path(place); folder.has_relative_path();
             folder = folder.parent_path())
          if (seenAt(plan->words, folder.string()) == Seen::Writable) {
            EXPECT_NE(std::ranges::find(points, folder.string()), points.end())
                << folder.string() << ", on the way to " << place;
          }
      // What each place is stays as it was.
      EXPECT_EQ(seenAt(plan->words, state + "/events.jsonl"), Seen::Absent);
      EXPECT_EQ(seenAt(plan->words, programs + "/marrowvane-gateway"),
                grant == "Write ~/.local" ? Seen::Absent : Seen::ReadOnly);
      EXPECT_EQ(seenAt(plan->words, in.program.folders.front() + "/x"), Seen::ReadOnly);
      EXPECT_EQ(seenAt(plan->words, home + "/.local/new"),
                grant == "Write ~/src" ? Seen::Absent : Seen::Writable);
    }
}

TEST(EnclosurePlan, ALinkOnTheWayToTheGatewaysPlacesIsNoMountPoint) {
  PlanInput in =
      inputFor({power(CliTool::WriteFiles, std::vector<std::string>{"~"})}, LlmCli::ClaudeCli);
  in.links = {home + "/.config"};
  const auto plan = planEnclosure(in);
  ASSERT_TRUE(plan) << plan.error();
  const auto bound = [&](const std::string &path) {
    return std::ranges::find(plan->words, path) != plan->words.end();
  };
  EXPECT_FALSE(bound(home + "/.config"));
  EXPECT_TRUE(bound(home + "/.local"));
}

TEST(EnclosurePlan, LinksOfTheSystemAndOfTheInstallStayLinks) {
  const auto plan = planEnclosure(inputFor({}, LlmCli::ClaudeCli));
  ASSERT_TRUE(plan);
  const auto &w = plan->words;
  const auto has = [&](std::vector<std::string> run) {
    return std::search(w.begin(), w.end(), run.begin(), run.end()) != w.end();
  };
  EXPECT_TRUE(has({"--symlink", "usr/bin", "/bin"}));
  EXPECT_TRUE(has(
      {"--symlink", home + "/.local/share/claude/versions/2.0.1", home + "/.local/bin/claude"}));
  EXPECT_TRUE(has({"--tmpfs", home + "/.config/marrowvane-gateway", "--remount-ro",
                   home + "/.config/marrowvane-gateway"}));
  // What the run makes outside its places goes nowhere.
  EXPECT_TRUE(has({"--remount-ro", "/"}));
  EXPECT_TRUE(has({"--chdir", work, "--", programs + "/marrowvane-gateway-starter", "keep"}));
  EXPECT_EQ(w.back(), "--");

  // A place in a shared folder is shown over the run's own, whatever else is granted.
  const auto shared = planEnclosure(
      inputFor({power(CliTool::ReadFiles, std::nullopt),
                power(CliTool::ReadFiles, std::vector<std::string>{"/tmp/shared", "/run/x"})},
               LlmCli::ClaudeCli));
  ASSERT_TRUE(shared);
  EXPECT_EQ(seenAt(shared->words, "/tmp/shared/f"), Seen::ReadOnly);
  EXPECT_EQ(seenAt(shared->words, "/tmp/other"), Seen::Absent);
  EXPECT_EQ(seenAt(shared->words, "/run/x/y"), Seen::ReadOnly);

  // Anywhere holds the home, also one that lies in the temporary folder.
  PlanInput inTmp = inputFor({power(CliTool::ReadFiles, std::nullopt)}, LlmCli::CodexCli);
  inTmp.home = "/tmp/home";
  const auto tmpHome = planEnclosure(inTmp);
  ASSERT_TRUE(tmpHome);
  EXPECT_EQ(seenAt(tmpHome->words, "/tmp/home/notes"), Seen::ReadOnly);

  // An agent's folder that the person does not have cannot be bound where the home is shown:
  // the run goes on without it, rather than failing to start.
  PlanInput noState = inputFor({power(CliTool::ReadFiles, std::nullopt)}, LlmCli::CodexCli);
  noState.missing = {home + "/.codex"};
  const auto without = planEnclosure(noState);
  ASSERT_TRUE(without);
  EXPECT_EQ(std::ranges::find(without->words, home + "/.codex"), without->words.end());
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
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(seenAt(plan->words, in.starter), Seen::ReadOnly);
    // Named once to be run, and twice more where it is bound.
    EXPECT_EQ(std::ranges::count(plan->words, in.starter), writeAnywhere ? 3 : 1);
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
                      "ANTHROPIC_BASE_URL=http://127.0.0.1:9000",
                      "HTTPS_PROXY=http://127.0.0.1:8888",
                      "all_proxy=socks5://127.0.0.1:1080",
                      "NO_PROXY=intranet",
                      "TMPDIR=/home/p/tmp"};
    in.dropped = {"OPENAI_API_KEY", "MISTRAL_KEY", "ANTHROPIC_API_KEY"};
    in.gatewayPorts = {8787};
    const auto plan = planEnclosure(in);
    ASSERT_TRUE(plan) << plan.error();
    std::map<std::string, std::string> env;
    for (const auto &entry : plan->environment)
      env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    const bool claude = agent == LlmCli::ClaudeCli;
    EXPECT_EQ(env.contains("OPENAI_API_KEY"), !claude);
    EXPECT_EQ(env.contains("ANTHROPIC_API_KEY"), claude);
    EXPECT_FALSE(env.contains("MISTRAL_KEY"));
    // The person's proxy is chained to, never handed on; every proxy name is the run's own.
    EXPECT_EQ(plan->forwarded, std::vector<unsigned>{9000});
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
  EXPECT_EQ(planEnclosure(in).error(), "ANTHROPIC_BASE_URL names port 8787 on loopback, a port "
                                       "of the gateway's own, which no run may reach");
}

} // namespace
} // namespace llm
