#pragma once

// A home of its own for the benchmarks that run the built program as a person would: where its
// configuration and history go, and the environment that points the program there; and what such
// benchmarks share beside it: their settings from the environment, a look at a process's memory,
// a connection to a loopback port.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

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

// A whole number from the environment, or `otherwise` when it is not set.
inline long envNumber(const char *name, long otherwise) {
  const char *text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : otherwise;
}

// A "kB" field of /proc/PID/status (VmHWM, VmRSS, ...), or 0.
inline long statusKib(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":"))
      return std::stol(line.substr(field.size() + 1));
  return 0;
}

// A connection to 127.0.0.1:`port`, or -1.
inline int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace gateway::bench
