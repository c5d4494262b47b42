#pragma once

// A home of its own for the benchmarks that run the built program as a person would: where its
// configuration and history go, and the environment that points the program there.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>

namespace gateway::bench {

struct Home {
  std::filesystem::path root;
  std::filesystem::path config() const {
    return root / "config" / "marrowvane-gateway" / "config.json";
  }
  std::filesystem::path history() const {
    return root / "state" / "marrowvane-gateway" / "events.jsonl";
  }
  std::vector<std::string> environment() const {
    return {"HOME=" + root.string(), "XDG_STATE_HOME=" + (root / "state").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(), "PATH=/usr/bin:/bin"};
  }
};

// The texts as the argument or environment list of an exec, ended by a null.
inline std::vector<char *> cStrings(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (auto &t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with the environment `env` and the file actions given (which it lets go); the
// program stops at a failure to start.
inline pid_t spawnWith(std::vector<std::string> argv, std::vector<std::string> env,
                       posix_spawn_file_actions_t &actions) {
  auto args = cStrings(argv);
  auto envs = cStrings(env);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envs.data()) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

} // namespace gateway::bench
