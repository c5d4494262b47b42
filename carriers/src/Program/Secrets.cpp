/*
 * Narrows the plan's input to paths that exist here, putting both the configuration's credential
 * files and each agent's folder and account file through one lookup.
 */
#include "Program/Secrets.hpp"

#include "Llm/AgentTable.hpp"
#include "Program/AgentState.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <sys/stat.h>

namespace llm {

namespace fs = std::filesystem;

void findSecrets(PlanInput &in, const std::vector<std::string> &environment) {
  const auto found = [](const std::string &path) -> std::optional<std::string> {
    struct stat st {};
    std::error_code ec;
    if (::lstat(path.c_str(), &st) != 0)
      return std::nullopt;
    // A dangling link passes lstat but fails in canonical, so it is dropped like a missing file.
    std::string end = S_ISLNK(st.st_mode) ? fs::canonical(path, ec).string() : path;
    return ec ? std::nullopt : std::optional(std::move(end));
  };
  // The exchange empties the member first, so the loop walks the old names while found ones are
  // pushed back.
  for (const std::string &file : std::exchange(in.credentialFiles, {}))
    if (auto path = found(file))
      in.credentialFiles.push_back(std::move(*path));
  if (in.home.empty())
    return;
  const std::vector<std::string> unmoved;
  for (const AgentEntry &entry : agentTable())
    for (const auto *env : {&unmoved, &environment}) {
      const LlmCli agent = entry.agent;
      const AgentFiles files = agentFiles(agent, in.home, *env);
      for (const auto &[path, folder] :
           {std::pair{std::optional(files.folder), true}, std::pair{files.account, false}})
        if (auto at = path ? found(*path) : std::nullopt) {
          AgentPlace place{agent, std::move(*at), folder};
          // Where the environment moves nothing, both passes find the same places, and each is
          // kept once.
          if (std::ranges::find(in.agentPlaces, place) == in.agentPlaces.end())
            in.agentPlaces.push_back(std::move(place));
        }
    }
}

} // namespace llm
