#include "Gateway/Layout.hpp"

#include <gtest/gtest.h>

#include <map>

namespace gateway {
namespace {

namespace fs = std::filesystem;

EnvironmentLookup environmentOf(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    if (auto it = variables.find(name); it != variables.end())
      return it->second;
    return std::nullopt;
  };
}

TEST(Layout, EachBaseFromItsVariableOrTheHomeDefault) {
  struct Case {
    std::optional<std::string> value; // of each XDG variable; nothing: unset
    fs::path config, state, cache;
  };
  const std::vector<Case> cases{
      {"/x", "/x/marrowvane-gateway/config.json", "/x/marrowvane-gateway", "/x/marrowvane-gateway"},
      {"/x/", "/x/marrowvane-gateway/config.json", "/x/marrowvane-gateway",
       "/x/marrowvane-gateway"},
      {std::nullopt, "/home/u/.config/marrowvane-gateway/config.json",
       "/home/u/.local/state/marrowvane-gateway", "/home/u/.cache/marrowvane-gateway"},
      {"state", "/home/u/.config/marrowvane-gateway/config.json",
       "/home/u/.local/state/marrowvane-gateway", "/home/u/.cache/marrowvane-gateway"},
      {"", "/home/u/.config/marrowvane-gateway/config.json",
       "/home/u/.local/state/marrowvane-gateway", "/home/u/.cache/marrowvane-gateway"},
  };
  for (const auto &c : cases) {
    std::map<std::string, std::string, std::less<>> variables{{"HOME", "/home/u"}};
    if (c.value)
      for (const char *name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        variables[name] = *c.value;
    const auto env = environmentOf(variables);
    EXPECT_EQ(*defaultConfigPath(env), c.config) << c.value.value_or("(unset)");
    EXPECT_EQ(*stateDirectory(env), c.state) << c.value.value_or("(unset)");
    EXPECT_EQ(*cacheDirectory(env), c.cache) << c.value.value_or("(unset)");
  }
  // Each kind reads its own variable only.
  const auto onlyState = environmentOf({{"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}});
  EXPECT_EQ(*stateDirectory(onlyState), "/s/marrowvane-gateway");
  EXPECT_EQ(*cacheDirectory(onlyState), "/h/.cache/marrowvane-gateway");
  EXPECT_EQ(*defaultConfigPath(onlyState), "/h/.config/marrowvane-gateway/config.json");
}

TEST(Layout, NoHomeAndNoAbsoluteVariableIsAFailure) {
  const auto env = environmentOf({{"XDG_STATE_HOME", "relative"}, {"HOME", ""}});
  EXPECT_EQ(stateDirectory(env).error(),
            "Cannot tell where the state folder is: XDG_STATE_HOME is not an absolute path and no "
            "home folder is known.");
  EXPECT_FALSE(cacheDirectory(environmentOf({})));
  EXPECT_EQ(*defaultConfigPath(environmentOf({{"XDG_CONFIG_HOME", "/c"}})),
            "/c/marrowvane-gateway/config.json");
}

TEST(Layout, FilesInTheStateFolderAndSuffixes) {
  const fs::path state = "/s/marrowvane-gateway";
  EXPECT_EQ(historyPath(state), "/s/marrowvane-gateway/events.jsonl");
  EXPECT_EQ(lockPath(historyPath(state)), "/s/marrowvane-gateway/events.jsonl.lock");
  EXPECT_EQ(controlSocketPath(state), "/s/marrowvane-gateway/control/gateway.sock");
  EXPECT_EQ(controlSocketPath("/s/"), "/s/control/gateway.sock");
  EXPECT_EQ(newPath("config.json"), "config.json.new");
  EXPECT_EQ(newPath("/d/"), "/d/.new");
  EXPECT_EQ(lockPath("a.b.c"), "a.b.c.lock");
}

TEST(Layout, SocketPathLimit) {
  // "/" + name + "/control/gateway.sock" is 22 bytes longer than the name.
  const auto socketOf = [](std::size_t bytes) {
    return controlSocketPath(std::string("/").append(bytes - 22, 'a'));
  };
  EXPECT_EQ(socketOf(103).native().size(), 103u);
  EXPECT_EQ(controlSocketPathProblem(socketOf(103)), std::nullopt);
  const fs::path tooLong = socketOf(104);
  EXPECT_EQ(controlSocketPathProblem(tooLong),
            "The control socket path is too long for a socket address (103 bytes at most): " +
                tooLong.native() + ". Set XDG_STATE_HOME to a shorter directory.");
  // Bytes, not characters: 41 two-byte letters make a path of 104 bytes.
  std::string wide;
  for (int i = 0; i < 41; ++i)
    wide += "\xc3\xa9";
  EXPECT_TRUE(controlSocketPathProblem(controlSocketPath(std::string("/").append(wide))));
  EXPECT_EQ(controlSocketPathProblem(controlSocketPath(std::string("/").append(wide, 0, 80))),
            std::nullopt);
}

} // namespace
} // namespace gateway
