#include "Program/AgentState.hpp"

#include "Json.hpp"
#include "Llm/AgentTable.hpp"
#include "Posix/Fd.hpp"
#include "Support/Base64.hpp"
#include "Support/Try.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {

namespace {

namespace fs = std::filesystem;

// What the kept folder holds beside the agent's folder: the person's login as last copied in,
// and the lock that the runs of one site and backend take in turn to write the kept files.
std::string copiedInPath(const std::string &kept) { return kept + "/login.json"; }
std::string lockPath(const std::string &kept) { return kept + "/login.lock"; }

// A login or configuration file is small; a larger one is not read. claude's configuration
// grows with the projects that it keeps in it.
constexpr off_t largestFile = 64 * 1024 * 1024;
// Read, each value of a file takes some 60 bytes beside its text: a file that runs write is read
// only while it holds no more values than this, so that a run cannot have its next start take
// gigabytes of the gateway's memory with one of small values.
constexpr std::size_t mostValues = std::size_t{1} << 20;

// At most how many values the JSON text holds: one for each comma and each opening of an array
// or object outside its strings, and one more.
std::size_t valuesAtMost(std::string_view text) {
  std::size_t values = 1;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ',' || c == '[' || c == '{') {
      ++values;
    }
  }
  return values;
}

// The members of claude's configuration that name the person's account, and the key that its
// console login keeps there.
constexpr std::string_view accountMembers[] = {"oauthAccount", "primaryApiKey"};

// The members of codex's login that a refresh writes: the tokens (the account is checked, never
// taken) and when it was made.
constexpr std::string_view refreshedTokens[] = {"id_token", "access_token", "refresh_token"};

// A token lent alone must outlast the run with time to spare: the run's start, and its grace
// at the time limit.
constexpr std::chrono::minutes tokenSpare{5};

// An absolute folder that the environment names, without a trailing slash.
std::optional<std::string> folderVariable(const std::vector<std::string> &environment,
                                          std::string_view name) {
  auto value = variable(environment, name);
  if (!value || !value->starts_with('/'))
    return std::nullopt;
  std::string path = cleanedPath(*value);
  if (path == "/")
    return std::nullopt;
  return path;
}

std::string nameIn(const std::string &path) { return fs::path(path).filename().string(); }

// A regular file's bytes; none where there is no such file. The person's own files may be links
// (where the person keeps them is theirs); a file in the kept folder, which runs write, is never
// read through one, nor one of too many values.
std::expected<std::optional<std::string>, IoFailure> readSmall(const std::string &path,
                                                               bool throughLinks) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (throughLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
      return std::nullopt;
    return std::unexpected(ioFailureFromErrno(errno, "openBinaryFile", path));
  }
  const Fd file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(ioFailureFromErrno(errno, "hFileSize", path));
  if (!S_ISREG(st.st_mode))
    return std::nullopt;
  if (st.st_size > largestFile)
    return std::unexpected(userError(path + " is too large to be read"));
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(ioFailureFromErrno(errno, "hGetContents", path));
    if (n == 0) {
      if (!throughLinks && valuesAtMost(bytes) > mostValues)
        return std::unexpected(userError(path + " is too large to be read"));
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > static_cast<std::size_t>(largestFile))
      return std::unexpected(userError(path + " is too large to be read"));
  }
}

// Makes each missing folder of `path`, the last included, readable by the person alone.
std::expected<void, IoFailure> makeFolders(const std::string &path) {
  std::string made;
  for (const auto &part : fs::path(path)) {
    made = made.empty() || made == "/" ? made + part.string() : made + "/" + part.string();
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(ioFailureFromErrno(errno, "createDirectory", made));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(ioFailureFromErrno(errno, "createDirectory", path));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(
        ioFailureFromErrno(ENOTDIR, "createDirectory", path)); // a link or a file in its place
  return {};
}

// Whatever stands at a path of the kept agent's folder that is not a regular file goes, so that
// a file can be put there: that folder is the runs' own.
std::expected<void, IoFailure> clearPath(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
    return {};
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    return std::unexpected(ioFailureFromErrno(ec.value(), "removePathForcibly", path));
  return {};
}

// The same for a file written whole, and for its temporary file beside it, which a run may have
// made a folder or a pipe that the write would wait on.
std::expected<void, IoFailure> clearForFile(const std::string &path) {
  MV_TRY(cleared, clearPath(path));
  return clearPath(newPath(path));
}

// An empty file for a bind to stand on, made where none is. Never opened as a pipe, which a run
// may put there meanwhile, to wait on.
std::expected<void, IoFailure> placeholder(const std::string &path) {
  MV_TRY(cleared, clearPath(path));
  MV_TRY(file, openFile(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0600));
  return file->close();
}

std::expected<Fd, IoFailure> takeLoginLock(const std::string &kept) {
  MV_TRY(file, openFile(lockPath(kept), O_RDWR | O_CREAT, 0600));
  MV_TRY(held, lockExclusive(*file, LockWait::Block));
  return std::move(*file);
}

// Puts the person's account in claude's kept configuration, which is made when missing.
std::expected<void, IoFailure> seedClaudeConfig(const std::string &keptPath,
                                                const std::string &personPath) {
  MV_TRY(kept, readSmall(keptPath, false));
  MV_TRY(person, readSmall(personPath, true));
  const auto updated = withPersonAccount(*kept, *person);
  if (!updated)
    return {};
  MV_TRY(cleared, clearForFile(keptPath));
  return replaceFileWhole(keptPath, *updated);
}

// The one text member of a JSON object's member, when it is there.
std::optional<std::string> textAt(const Json &json, std::string_view outer,
                                  std::optional<std::string_view> inner = std::nullopt) {
  const Json *value = json.find(outer);
  if (value && inner)
    value = value->find(*inner);
  if (!value || !value->asString())
    return std::nullopt;
  return *value->asString();
}

std::optional<Json> objectOf(const std::optional<std::string> &text) {
  if (!text)
    return std::nullopt;
  auto json = parseJson(*text);
  if (!json || !json->asObject())
    return std::nullopt;
  return std::move(*json);
}

// The claims of a JWT (three base64url parts, its header and claims JSON objects); none where
// the text is no JWT. Its signature is not checked: nothing here holds the key.
std::optional<Json> jwtClaims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos)
    return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos ||
      !base64UrlDecoded(token.substr(second + 1)))
    return std::nullopt;
  const auto header = base64UrlDecoded(token.substr(0, first));
  const auto claims = base64UrlDecoded(token.substr(first + 1, second - first - 1));
  if (!header || !claims || !objectOf(*header))
    return std::nullopt;
  return objectOf(*claims);
}

// The claims of codex's id_token that name the account and the user, as "name=value" in a
// fixed order: the account's id, and the user's ids that the token carries. None where the
// token is no JWT or names no account or no user.
std::optional<std::vector<std::string>> codexIdentity(const Json &login) {
  const auto token = textAt(login, "tokens", "id_token");
  const auto claims = token ? jwtClaims(*token) : std::nullopt;
  if (!claims)
    return std::nullopt;
  const Json *auth = claims->find("https://api.openai.com/auth");
  std::vector<std::string> identity;
  const auto add = [&](const Json *from, std::string_view name) {
    const Json *value = from ? from->find(name) : nullptr;
    if (value && value->asString() && !value->asString()->empty())
      identity.push_back(std::string(name) + "=" + *value->asString());
  };
  add(auth, "chatgpt_account_id");
  if (identity.empty())
    return std::nullopt;
  add(auth, "chatgpt_user_id");
  add(auth, "user_id");
  add(&*claims, "sub");
  if (identity.size() == 1)
    return std::nullopt;
  return identity;
}

// Whether the run's copy is a refresh of the person's login: the same account, the same key (or
// none), an id_token that names the person's account and user as the person's own does,
// refreshed later. Why not, where it is not: nothing else of a run's copy is ever handed to the
// person.
std::optional<std::string> refreshRefusal(const std::optional<std::string> &copy,
                                          const std::optional<std::string> &person) {
  const auto from = objectOf(person);
  const auto to = objectOf(copy);
  if (!from || !to)
    return "it is no login";
  const auto account = textAt(*from, "tokens", "account_id");
  if (!account || textAt(*to, "tokens", "account_id") != account)
    return "it names another account";
  if (!textAt(*to, "tokens", "refresh_token"))
    return "it holds no refresh token";
  const auto identity = codexIdentity(*from);
  if (!identity)
    return "the person's own id_token names no account and user";
  if (codexIdentity(*to) != identity)
    return "its id_token does not name the person's account and user";
  const Json *keyBefore = from->find("OPENAI_API_KEY");
  const Json *keyAfter = to->find("OPENAI_API_KEY");
  const Json null;
  if ((keyBefore ? *keyBefore : null) != (keyAfter ? *keyAfter : null))
    return "it changes the key";
  const auto before = textAt(*from, "last_refresh");
  const auto after = textAt(*to, "last_refresh");
  if (!after || (before && *after <= *before))
    return "it is no later refresh";
  return std::nullopt;
}

// The person's codex login without its refresh token (an empty one in its place, as codex
// reads a login); none where it holds none.
std::optional<std::string> withoutRefreshToken(const std::string &person) {
  auto login = objectOf(person);
  const auto refresh = login ? textAt(*login, "tokens", "refresh_token") : std::nullopt;
  if (!refresh || refresh->empty())
    return std::nullopt;
  (*(*login->asObject())["tokens"].asObject())["refresh_token"] = Json("");
  return writeJson(*login);
}

// Whether `lent` is the person's login as some run was lent it: whole, or without its refresh
// token.
bool lentFrom(const std::string &person, const std::string &lent) {
  return lent == person || withoutRefreshToken(person) == lent;
}

// Says on the gateway's standard error what is dropped of a run's copy of the login.
void sayDropped(const std::string &path, const std::string &why) {
  const std::string line = "codex's login as a run left it is not handed back to " + path + ": " +
                           why + "; it is dropped.\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

// Removes a file of the kept folder, whatever stands there.
std::expected<void, IoFailure> removeKept(const std::string &path) {
  MV_TRY(cleared, clearForFile(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(ioFailureFromErrno(errno, "removeFile", path));
  return {};
}

// What the run's copy is to hold of the person's login `person`: for a run of the limit
// `runFor`, as codexLoginFor lends it; after a run (none), as the last one was lent.
std::string codexLending(const std::string &person, const std::optional<std::string> &lentBefore,
                         std::optional<std::chrono::seconds> runFor) {
  if (runFor)
    return codexLoginFor(person, std::chrono::system_clock::now(), *runFor);
  const auto before = objectOf(lentBefore);
  const auto refresh = before ? textAt(*before, "tokens", "refresh_token") : std::nullopt;
  if (before && (!refresh || refresh->empty()))
    return withoutRefreshToken(person).value_or(person);
  return person;
}

// Why what a run left in its copy is not handed back, where it is not.
std::string droppedBecause(const std::optional<std::string> &person,
                           const std::optional<std::string> &copy,
                           const std::optional<std::string> &lent) {
  if (!person || !lent || !lentFrom(*person, *lent))
    return "the person's login changed meanwhile";
  if (*lent != *person)
    return "the run was lent no refresh token";
  return refreshRefusal(copy, person).value_or("it is no refresh of the person's login");
}

// Brings codex's copy of the login in the kept folder up to date with the person's file, and
// hands a refresh in it back. `lent`: whether a run gets a copy at all; `runFor`: the limit of
// the run that is to start (none: a run has ended).
std::expected<void, IoFailure> syncCodexLogin(const AgentFiles &files, const std::string &kept,
                                              bool lent,
                                              std::optional<std::chrono::seconds> runFor) {
  if (!files.login)
    return {};
  MV_TRY(lock, takeLoginLock(kept));
  const std::string copyPath = keptFolder(kept) + "/" + nameIn(*files.login);
  MV_TRY(person, readSmall(*files.login, true));
  MV_TRY(copy, readSmall(copyPath, false));
  MV_TRY(copiedIn, readSmall(copiedInPath(kept), false));
  LoginStep step = codexLoginStep(*person, *copy, *copiedIn);
  if (step != LoginStep::CopyOut && *copy && *copiedIn && *copy != *copiedIn)
    sayDropped(*files.login, droppedBecause(*person, *copy, *copiedIn));
  // With a key of its own, codex needs no copy: a refresh that an earlier run made still goes
  // back, and then the copy goes.
  if (!lent && step != LoginStep::CopyOut)
    step = *copy || *copiedIn ? LoginStep::Remove : LoginStep::Nothing;
  const auto lend = [&](const std::string &login) -> std::expected<void, IoFailure> {
    MV_TRY(cleared, clearForFile(copyPath));
    MV_TRY(in, replaceFileWhole(copyPath, login));
    return replaceFileWhole(copiedInPath(kept), login);
  };
  switch (step) {
  case LoginStep::Nothing: {
    // The same login, lent otherwise to this run (its token nearer its end, say).
    if (!lent || !*person || !runFor)
      return {};
    const std::string lending = codexLending(**person, *copiedIn, runFor);
    return lending == **copiedIn ? std::expected<void, IoFailure>{} : lend(lending);
  }
  case LoginStep::CopyIn:
    return lend(codexLending(**person, *copiedIn, runFor));
  case LoginStep::Remove: {
    MV_TRY(gone, removeKept(copyPath));
    return removeKept(copiedInPath(kept));
  }
  case LoginStep::CopyOut: {
    // The copy becomes the person's file as now written, so that nothing else of the run's
    // stays in it either.
    const std::string refreshed = withRefreshedLogin(**person, **copy);
    MV_TRY(out, replaceFileWhole(*files.login, refreshed));
    if (!lent) {
      MV_TRY(gone, removeKept(copyPath));
      return removeKept(copiedInPath(kept));
    }
    return lend(codexLending(refreshed, refreshed, runFor));
  }
  }
  return {};
}

} // namespace

std::string keptFolder(const std::string &kept) { return kept + "/state"; }

AgentFiles agentFiles(LlmCli agent, const std::string &home,
                      const std::vector<std::string> &environment) {
  const AgentEntry &entry = agentEntry(agent);
  const auto moved =
      entry.folderVariable ? folderVariable(environment, *entry.folderVariable) : std::nullopt;
  AgentFiles files{moved.value_or(home + "/" + std::string(entry.folder)), std::nullopt,
                   std::nullopt};
  // Where the variable moves the folder, the file beside it moves into it (claude's
  // configuration).
  if (entry.account)
    files.account = (moved ? *moved : home) + "/" + std::string(*entry.account);
  if (entry.login)
    files.login = files.folder + "/" + std::string(*entry.login);
  return files;
}

bool agentHasOwnKey(LlmCli agent, const std::vector<std::string> &environment) {
  return std::ranges::any_of(agentEntry(agent).loginKeys, [&](std::string_view name) {
    const auto value = variable(environment, name);
    return value && !value->empty();
  });
}

LentLogin claudeLoginFor(const std::optional<std::string> &credentials,
                         std::chrono::system_clock::time_point now, std::chrono::seconds runFor) {
  if (!credentials)
    return {};
  const auto login = objectOf(credentials);
  const Json *oauth = login ? login->find("claudeAiOauth") : nullptr;
  const auto token = oauth ? textAt(*oauth, "accessToken") : std::nullopt;
  const Json *expires = oauth ? oauth->find("expiresAt") : nullptr;
  const auto expiresAt =
      expires && expires->asNumber() ? expires->asNumber()->toInt64() : std::nullopt;
  // Milliseconds since the epoch, as claude writes it.
  if (runFor > std::chrono::seconds::zero() && token && !token->empty() && expiresAt &&
      std::chrono::milliseconds(*expiresAt) >
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) + runFor +
              tokenSpare)
    return LentLogin{*token, false};
  return LentLogin{std::nullopt, true};
}

AgentStatePlaces agentStateBinds(LlmCli agent, const AgentFiles &files, const std::string &kept,
                                 const LentLogin &login) {
  AgentStatePlaces places;
  places.binds.push_back(StateBind{keptFolder(kept), files.folder, true});
  if (agent == LlmCli::ClaudeCli) {
    places.environment.push_back(std::string(*agentEntry(agent).folderVariable) + "=" +
                                 files.folder);
    // claude takes this over any credentials file, and never refreshes it.
    if (login.token)
      places.environment.push_back("CLAUDE_CODE_OAUTH_TOKEN=" + *login.token);
    // claude refreshes its token by a rename and, where a bind refuses that, writes the file in
    // place: the person's own file, so that a refresh in a run leaves the person logged in.
    // Over a file that cannot be written, the refreshed token would be lost and the old one
    // spent.
    else if (login.file && files.login)
      places.binds.push_back(StateBind{*files.login, *files.login, true});
  }
  return places;
}

std::optional<std::string> withPersonAccount(const std::optional<std::string> &kept,
                                             const std::optional<std::string> &person) {
  Json config = objectOf(kept).value_or(Json(JsonObject{}));
  const std::optional<Json> theirs = objectOf(person);
  JsonObject &members = *config.asObject();
  for (const std::string_view name : accountMembers) {
    const Json *value = theirs ? theirs->find(name) : nullptr;
    if (value)
      members[std::string(name)] = *value;
    else
      members.erase(std::string(name));
  }
  std::string text = writeJson(config);
  if (kept && objectOf(kept) && writeJson(*objectOf(kept)) == text)
    return std::nullopt;
  return text;
}

LoginStep codexLoginStep(const std::optional<std::string> &person,
                         const std::optional<std::string> &copy,
                         const std::optional<std::string> &lent) {
  if (!person)
    return lent ? LoginStep::Remove : LoginStep::Nothing;
  if (!lent || !copy || !lentFrom(*person, *lent))
    return LoginStep::CopyIn;
  if (copy == lent)
    return LoginStep::Nothing;
  // Only a run lent the refresh token can have had to refresh.
  return lent == person && !refreshRefusal(copy, person) ? LoginStep::CopyOut : LoginStep::CopyIn;
}

std::string codexLoginFor(const std::string &person, std::chrono::system_clock::time_point now,
                          std::chrono::seconds runFor) {
  const auto login = objectOf(person);
  const auto token = login ? textAt(*login, "tokens", "access_token") : std::nullopt;
  const auto claims = token ? jwtClaims(*token) : std::nullopt;
  const Json *exp = claims ? claims->find("exp") : nullptr;
  const auto expiresAt = exp && exp->asNumber() ? exp->asNumber()->toInt64() : std::nullopt;
  // Seconds since the epoch, as a JWT has it.
  if (runFor > std::chrono::seconds::zero() && expiresAt &&
      std::chrono::seconds(*expiresAt) >
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + runFor +
              tokenSpare)
    return withoutRefreshToken(person).value_or(person);
  return person;
}

std::string withRefreshedLogin(const std::string &person, const std::string &copy) {
  Json login = objectOf(person).value_or(Json(JsonObject{}));
  const auto refresh = objectOf(copy);
  if (!refresh)
    return writeJson(login);
  JsonObject &members = *login.asObject();
  Json &tokens = members["tokens"];
  if (!tokens.asObject())
    tokens = Json(JsonObject{});
  for (const std::string_view name : refreshedTokens)
    if (auto value = textAt(*refresh, "tokens", name))
      (*tokens.asObject())[std::string(name)] = Json(std::move(*value));
  if (auto when = textAt(*refresh, "last_refresh"))
    members["last_refresh"] = Json(std::move(*when));
  return writeJson(login);
}

std::expected<AgentStatePlaces, IoFailure>
prepareAgentState(LlmCli agent, const std::string &home, const std::string &kept,
                  const std::vector<std::string> &environment, std::chrono::seconds runFor) {
  if (!home.starts_with('/') || !kept.starts_with('/'))
    return std::unexpected(userError("the agent's state is kept only at an absolute path"));
  const AgentFiles files = agentFiles(agent, home, environment);
  MV_TRY(folder, makeFolders(keptFolder(kept)));
  // The folder that the kept one is bound over: where the person's home is shown read-only, a
  // missing one could not be made in the run.
  if (struct stat st{}; ::stat(files.folder.c_str(), &st) != 0) {
    MV_TRY(own, makeFolders(files.folder));
  }
  if (files.account) {
    // The runs of one site and backend may start at once; they write its kept files in turn.
    MV_TRY(lock, takeLoginLock(kept));
    MV_TRY(seeded, seedClaudeConfig(keptFolder(kept) + "/.claude.json", *files.account));
  }
  if (agent == LlmCli::CodexCli) {
    MV_TRY(synced, syncCodexLogin(files, kept, !agentHasOwnKey(agent, environment), runFor));
  }
  LentLogin login;
  if (agent == LlmCli::ClaudeCli && files.login && !agentHasOwnKey(agent, environment)) {
    MV_TRY(credentials, readSmall(*files.login, true));
    login = claudeLoginFor(*credentials, std::chrono::system_clock::now(), runFor);
  }
  if (agent == LlmCli::ClaudeCli && files.login) {
    // The bind of the person's file stands on an empty one; a run lent no file finds none, nor
    // what an earlier run left there.
    const std::string own = keptFolder(kept) + "/" + nameIn(*files.login);
    if (login.file) {
      MV_TRY(stand, placeholder(own));
    } else {
      MV_TRY(gone, removeKept(own));
    }
  }
  return agentStateBinds(agent, files, kept, login);
}

std::expected<void, IoFailure> keepAgentLogin(LlmCli agent, const std::string &home,
                                              const std::string &kept,
                                              const std::vector<std::string> &environment) {
  if (agent != LlmCli::CodexCli)
    return {};
  if (!home.starts_with('/') || !kept.starts_with('/'))
    return std::unexpected(userError("the agent's state is kept only at an absolute path"));
  MV_TRY(folder, makeFolders(keptFolder(kept)));
  return syncCodexLogin(agentFiles(agent, home, environment), kept,
                        !agentHasOwnKey(agent, environment), std::nullopt);
}

} // namespace llm
