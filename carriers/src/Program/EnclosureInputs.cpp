/*
 * Gathers what a run's plan is worked out from, so that the planning itself need not look at the
 * disk. The basis is read once and holds the gateway's paths sorted by kind; each run's input
 * starts as a copy of it, to which the run's scope, program, agent state and links are added. The
 * order matters there: the home and work folder are settled before the places, install and state
 * that depend on them, and the links come last.
 */
#include "Program/EnclosureInputs.hpp"

#include "Program/AgentState.hpp"
#include "Program/Grace.hpp"
#include "Program/ProgramInstall.hpp"
#include "Program/Secrets.hpp"
#include "Support/Try.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

// Follows links, so a link to a folder counts as one; a path that cannot be examined counts as
// neither folder nor file.
bool isFolder(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// A path that is there and is no folder.
bool isFile(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The root's entries that the plan names, as they are here.
std::vector<RootEntry> rootEntries() {
  std::vector<RootEntry> entries;
  std::vector<std::string_view> names(std::begin(systemEntries), std::end(systemEntries));
  names.insert(names.end(), std::begin(sharedFolders), std::end(sharedFolders));
  for (const std::string_view name : names) {
    const std::string path(name);
    // The link is asked for first: with /bin a link to usr/bin, isFolder would say yes and the
    // plan would bind a folder instead of making the link.
    if (auto link = linkText(path))
      entries.push_back({path, std::move(link)});
    else if (isFolder(path))
      entries.push_back({path, std::nullopt});
  }
  return entries;
}

} // namespace

std::vector<std::string> sessionFolders(const std::vector<std::string> &environment, unsigned uid) {
  std::vector<std::string> folders;
  const auto absolute = [&](std::string_view name) {
    auto value = variable(environment, name);
    return value && value->starts_with('/') ? value : std::nullopt;
  };
  if (auto runtime = absolute("XDG_RUNTIME_DIR"))
    folders.push_back(std::move(*runtime));
  // With TMUX_TMPDIR=/run/x and uid 1000 this gives /run/x/tmux-1000; the other two variables are
  // taken as they stand.
  if (auto tmux = absolute("TMUX_TMPDIR"))
    folders.push_back(*tmux + "/tmux-" + std::to_string(uid));
  if (auto screen = absolute("SCREENDIR"))
    folders.push_back(std::move(*screen));
  return folders;
}

RunsBasis readRunsBasis(std::string bwrap, std::string starter, std::vector<std::string> hidden,
                        std::vector<std::string> readOnly) {
  RunsBasis b;
  b.bwrap = std::move(bwrap);
  b.starter = std::move(starter);
  b.system = rootEntries();
  // A hidden path that is not there goes with the folders, whereas a read-only one that is not
  // there is dropped below.
  for (auto &path : hidden)
    (isFile(path) ? b.hiddenFiles : b.hidden).push_back(std::move(path));
  // A configuration named outside a folder of its own goes alone.
  for (auto &path : readOnly)
    if (isFolder(path))
      b.sealed.push_back(std::move(path));
    else if (isFile(path))
      b.hiddenFiles.push_back(std::move(path));
  // The gateway's program and starter, beside it: never written by a run.
  b.readOnly = {fs::path(b.starter).parent_path().string()};
  // Where the link cannot be read, the starter's folder stands alone; where both programs share a
  // folder, it is listed once.
  std::error_code ec;
  if (const auto self = fs::read_symlink("/proc/self/exe", ec); !ec)
    if (std::string own = self.parent_path().string(); own != b.readOnly.front())
      b.readOnly.push_back(std::move(own));
  return b;
}

bool takesAgentState(const RunScope &scope, const std::string &home) {
  return scope.agent && !scope.stateFolder.empty() && !home.empty();
}

std::expected<PlanInput, IoFailure>
readPlanInput(const RunsBasis &basis, std::set<unsigned> ports, const std::string &program,
              const std::string &cwd, const std::optional<std::string> &staged,
              const RunScope &scope, std::vector<std::string> environment) {
  PlanInput in;
  in.bwrap = basis.bwrap;
  in.starter = basis.starter;
  in.system = basis.system;
  in.hidden = basis.hidden;
  // Looked at again for each run, since a file may have gone since the basis was read. A dangling
  // link still counts as there.
  for (const auto &file : basis.hiddenFiles)
    if (struct stat st{}; ::lstat(file.c_str(), &st) == 0)
      in.hiddenFiles.push_back(file);
  in.sealed = basis.sealed;
  in.readOnly = basis.readOnly;
  in.gatewayPorts = std::move(ports);
  in.dropped = {scope.credentials.variables.begin(), scope.credentials.variables.end()};
  // The set drops duplicates, so that each file is covered by one mount.
  const std::set<std::string> files(scope.credentials.files.begin(), scope.credentials.files.end());
  in.credentialFiles = {files.begin(), files.end()};
  in.grace = static_cast<unsigned>(starterGrace.count());
  in.work = scope.work.empty() ? cwd : scope.work;
  in.cwd = cwd;
  in.staged = staged;
  in.agent = scope.agent;
  // Without a home from either source it stays empty, and the run then takes no agent state.
  in.home = scope.home.empty() ? variable(environment, "HOME").value_or("") : scope.home;
  findSecrets(in, environment);
  in.places = profilePlaces(scope.powers, in.home, in.work);
  in.program = programInstall(program, variable(environment, "PATH"), in.home);
  if (takesAgentState(scope, in.home)) {
    MV_TRY(state, prepareAgentState(*scope.agent, in.home, scope.stateFolder, environment,
                                    std::chrono::seconds(scope.seconds)));
    // A target enters `missing` when its source is no folder or mkdir fails, as it does where the
    // parent is absent, since it makes one level only. planAgent then skips that bind where the
    // run sees this machine's files.
    in.state = std::move(state->binds);
    // A folder of the agent's that the person does not have yet is made, as the agent would
    // make it at its first run, so that it can be bound where the run sees the home; a missing
    // file is left out there instead.
    for (const StateBind &bind : in.state)
      if (struct stat st{}; ::lstat(bind.target.c_str(), &st) != 0 &&
                            (!isFolder(bind.source) || ::mkdir(bind.target.c_str(), 0700) != 0))
        in.missing.insert(bind.target);
    for (auto &entry : state->environment)
      environment.push_back(std::move(entry));
  }
  // Moved only now, since HOME, PATH and the agent's state were read from it above.
  in.environment = std::move(environment);
  // Needs the hidden, sealed, read-only and program folders filled in: a hidden /home/a/.config/g
  // yields /home, /home/a and /home/a/.config. lstat sees the link itself, which planPlaces must
  // not bind onto itself.
  for (const std::string &folder : foldersOnTheWay(in))
    if (struct stat st{}; ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      in.links.insert(folder);
  return in;
}

} // namespace llm
