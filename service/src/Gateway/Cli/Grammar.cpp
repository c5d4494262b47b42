/*
 * Turns the command line's words into an Action, or into the text and status to exit with. One
 * table of levels and items drives the usage lines, the help and the parsing, so these agree with
 * each other. parseLevel walks the words, recursing into the level of a command word, and checks
 * values with the items' readers as it goes. actionOf runs only on a parse that succeeded, and
 * relies on that when it takes required values and reads checked words again without testing them.
 */
#include "Gateway/Cli/Grammar.hpp"

#include <charconv>
#include <map>
#include <memory>
#include <utility>

namespace gateway::cli {

std::expected<std::int64_t, std::string> readInteger(std::string_view word) {
  std::int64_t value = 0;
  const char *end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, value);
  // The whole word has to be the number: "80x" gives 80 but stops at the x and is refused. A
  // number too large for 64 bits comes back in ec, and a leading plus sign or space does not read
  // either.
  if (word.empty() || ec != std::errc{} || ptr != end)
    return std::unexpected("cannot parse value `" + std::string(word) + "'");
  return value;
}

std::expected<std::int64_t, std::string> readPort(std::string_view word) {
  auto value = readInteger(word);
  // Only a word that read as an integer is tested for range: "70000" gets the range message, while
  // "abc" keeps readInteger's. Port 0 is accepted.
  if (value && (*value < 0 || *value > 65535))
    return std::unexpected("a port is a whole number from 0 to 65535, not " + std::string(word));
  return value;
}

std::expected<std::int64_t, std::string> readLimit(std::string_view word) {
  auto value = readInteger(word);
  if (value && *value < 1)
    return std::unexpected("a limit is a whole number from 1 up, not " + std::string(word));
  return value;
}

std::expected<Asking, std::string> readAsking(std::string_view word) {
  if (word == "auto")
    return AskAnywhere{};
  if (word == "browser")
    return AskInBrowser{};
  if (word == "terminal")
    return AskInTerminal{};
  if (const auto tool = person::dialogToolForProgram(word))
    return AskInDialog{*tool};
  return std::unexpected("Not terminal, browser, auto or a dialog program: " + std::string(word));
}

std::expected<bool, std::string> readAnswer(std::string_view word) {
  if (word == "no")
    return false;
  if (word == "yes")
    return true;
  return std::unexpected("say yes or no, not " + std::string(word));
}

namespace {

// ---- The grammar as data ------------------------------------------------------------------

// A reader's refusal of a word, or nothing when the word reads.
using Reader = std::function<std::optional<std::string>(const std::string &)>;

// Makes a check out of a typed reader: the value is dropped and only the refusal kept, so that
// items of different value types fit one table. The value is read a second time in actionOf or
// powersOf.
template <class F> Reader refusalOf(F read) {
  return [read](const std::string &word) -> std::optional<std::string> {
    auto value = read(word);
    if (value)
      return std::nullopt;
    return value.error();
  };
}

enum class Kind { Option, Switch, Argument };

// One thing that a level accepts. The name is also the key of its values in Parsed, so it must be
// unique within its level and be spelled the same in actionOf.
struct Item {
  Kind kind;
  std::string name;    // "--port"; for an argument its metavariable
  std::string metavar; // of an option's value
  std::string help;    // empty: not listed in help
  bool required = false;
  bool repeatable = false;
  bool underAdd = false; // only with discover's --add
  Reader reader;
};

// A command, or the program itself, with what may follow its word. The order of the items is the
// order of the usage line and of the help, and also the order in which plain words fill the
// arguments.
struct Level {
  std::string word;
  std::string description;
  std::vector<Item> items;
  std::vector<Level> commands; // not empty: the level takes a command word
};

// An option starts out as optional and given at most once; required, repeated and underAdd each
// change one of these marks on a copy. Without a reader, whatever value is typed is accepted, an
// empty one too.
Item option(std::string name, std::string metavar, std::string help, Reader reader = {}) {
  return Item{Kind::Option, std::move(name), std::move(metavar), std::move(help), false,
              false,        false,           std::move(reader)};
}
Item required(Item item) {
  item.required = true;
  return item;
}
Item repeated(Item item) {
  item.repeatable = true;
  return item;
}
Item underAdd(Item item) {
  item.underAdd = true;
  return item;
}
Item flag(std::string name, std::string help) {
  return Item{Kind::Switch, std::move(name), "", std::move(help), false, false, false, {}};
}
// Unlike an option, an argument starts out as required; the places that want an optional one clear
// the mark afterwards.
Item argument(std::string metavar, std::string help, Reader reader = {}) {
  return Item{Kind::Argument, std::move(metavar), "", std::move(help), true, false,
              false,          std::move(reader)};
}

const std::string programDescription =
    "Let web pages ask this machine's models, for the sites you name";

Item configItem() {
  return option("--config", "FILE",
                "The configuration to read and to save to (default: "
                "marrowvane-gateway/config.json in the XDG config directory; without a file, "
                "the built-in one)");
}
Item siteItem() { return argument("SITE", "A site's origin, e.g. https://example.com"); }
Item runItem() {
  return flag("--run", "For this run only: do not save the change to the configuration");
}

Reader powerReader() {
  return refusalOf([](const std::string &w) { return llm::powerFromText(w); });
}

// Builds the whole grammar. A command added here needs its own branch in actionOf too, because the
// last branch there takes whatever word is left.
Level commandTable() {
  Level serve{"serve",
              "Run the gateway",
              {option("--port", "N",
                      "The loopback port to listen on (default: the configuration's, else " +
                          std::to_string(builtInPort) + ")",
                      refusalOf(readPort)),
               configItem(),
               option("--ask-in", "WHERE",
                      "Where a person is asked when a site asks to be allowed: terminal, a "
                      "dialog program (zenity, kdialog, osascript) or browser; by default a "
                      "dialog program if one is found, else the browser, else the terminal if "
                      "there is one",
                      refusalOf(readAsking))},
              {}};
  const auto plain = [](std::string word, std::string description) {
    return Level{std::move(word), std::move(description), {configItem()}, {}};
  };
  Level log{
      "log",
      "Show the history",
      {configItem(),
       option("--limit", "N",
              "The last N events (default: the configuration's, else " +
                  std::to_string(builtInLogLines) + ")",
              refusalOf(readLimit)),
       option("--site", "SITE", "Only what concerns this site"),
       flag("--json", "As the lines of the log, as JSON"),
       flag("--without-text", "As the lines of the log, without what pages said: for sharing")},
      {}};
  Level allow{"allow",
              "Let a site use a backend",
              {configItem(), siteItem(),
               required(option("--backend", "NAME", "A backend of the gateway, e.g. claude")),
               repeated(option("--with", "JSON",
                               "A power to give a backend that can be narrowed (claude), as "
                               "{\"tool\":\"Read\",\"in\":[\"workdir\",\"~/notes\"]} or "
                               "{\"tool\":\"Web\"}; repeat for more (default: none)",
                               powerReader())),
               option("--scope", "NAME",
                      "A scope of the configuration (default: the one with the fewest rights that "
                      "gives what the backend runs with)"),
               runItem(), flag("--yes", "Accept what the backend can do without asking")},
              {}};
  const auto siteChange = [](std::string word, std::string description) {
    return Level{
        std::move(word), std::move(description), {configItem(), siteItem(), runItem()}, {}};
  };
  Level dump{"dump",
             "Print the configuration as it stands",
             {configItem(), option("--output", "FILE",
                                   "Write it to this file, whole and atomically, instead of "
                                   "printing it")},
             {}};
  // FILE has an empty help text, so it shows in the usage line but gets no entry of its own in the
  // help.
  Level check{"check",
              "Show what loading a file would change, and change nothing",
              {configItem(), argument("FILE", "")},
              {}};
  // The two arguments are filled in this order, first REF and then the answer. The name "yes|no"
  // serves both as the usage text and as the key that actionOf looks up.
  Level answer{"answer",
               "Answer a question a policy put about a request",
               {configItem(),
                argument("REF", "The ref of a waiting question, as permissions shows it"),
                argument("yes|no", "", refusalOf(readAnswer))},
               {}};
  Level explain{"explain",
                "Say why a request came to what it did, with the policy of that time",
                {configItem(), argument("REF", "A request's ref, as a refused page was told it")},
                {}};
  // The one command with commands of its own. --config belongs to this outer level, yet it may
  // also follow the inner command: in `scope set NAME --config FILE` the level of `set` does not
  // know the option, has nothing missing, and hands the word back to be read here.
  Level scope{
      "scope",
      "Set a scope of the configuration, or remove one",
      {configItem()},
      {Level{"set",
             "Give a scope these rights, replacing one of that name",
             {argument("NAME", ""),
              repeated(option("--right", "JSON",
                              "A power the scope gives, as allow --with writes it; repeat for "
                              "more",
                              powerReader())),
              option("--policy", "NAME",
                     "The policy that screens what a site with this scope asks; a scope that "
                     "gives rights needs one")},
             {}},
       Level{"remove", "Remove a scope no saved grant names", {argument("NAME", "")}, {}}}};
  // With no name given the list is empty, which the help describes as those that stay on this
  // machine; hence not required.
  Item names = argument("NAME", "A backend, or the probe that found it");
  names.required = false;
  names.repeatable = true;
  Level discover{
      "discover",
      "Look for the models this machine can ask; with --add, add them",
      {configItem(),
       flag("--add", "Add what was found: the backends named, or with no name those that stay "
                     "on this machine"),
       underAdd(flag("--yes", "Add without asking first")), underAdd(names)},
      {}};
  // Optional because --ref can name a recorded request instead. The grammar does not tie the two
  // together: both, or neither, also parse.
  Item text = argument("TEXT", "Text to screen");
  text.required = false;
  Level screenTest{
      "screen-test",
      "Screen text, or a recorded request, as the gateway would now, and change nothing else",
      {configItem(),
       option("--scope", "NAME",
              "The scope whose policy reads it (default: the request's, else the first that is "
              "served)"),
       option("--ref", "REF", "Screen the conversation of a recorded request"), text},
      {}};
  return Level{
      "",
      programDescription,
      {},
      {serve,
       plain("settings",
             "Open a page in the browser to edit scopes and sites, served until you stop it"),
       plain("status", "Ask how the gateway is"),
       plain("permissions", "Show who may use what, and what each has used"), log, allow,
       siteChange("revoke", "Remove a site"), siteChange("block", "Refuse a site"), dump,
       plain("reload", "Read the configuration file again"),
       plain("compact", "Coarsen the history as the configuration's retention says, now"), check,
       answer, explain, scope, discover, screenTest}};
}

// Built on the first call and kept until the program ends. Parsed::level and State::innermost
// point into this table, so it must not be changed or rebuilt.
const Level &grammar() {
  static const Level table = commandTable();
  return table;
}

// ---- Usage and help -----------------------------------------------------------------------

constexpr std::size_t helpWidth = 80;
constexpr std::size_t helpColumn = 25; // where the help texts of the listed items start

// Brackets mark what may be left out: `--backend NAME` and `SITE` for required items, `[--port N]`
// for an optional one. That an item may be repeated is not shown.
std::string itemUsage(const Item &item) {
  const std::string bare = item.kind == Kind::Option ? item.name + " " + item.metavar : item.name;
  return item.required ? bare : "[" + bare + "]";
}

// The words of a level's usage, after its command words.
std::vector<std::string> usageWords(const Level &level) {
  std::vector<std::string> words;
  for (const Item &item : level.items) {
    // Written inside the bracket of --add instead, since these have no meaning without it.
    if (item.underAdd)
      continue;
    // For discover this gives `[--add [--yes] [NAME]]`. It is pushed as a single word, so that
    // wrapping cannot break the line inside the group.
    if (item.name == "--add") {
      std::string group = "[--add";
      for (const Item &inner : level.items)
        if (inner.underAdd) {
          group += ' ';
          group += itemUsage(inner);
        }
      words.push_back(group + "]");
      continue;
    }
    words.push_back(itemUsage(item));
  }
  if (!level.commands.empty())
    words.emplace_back("COMMAND");
  return words;
}

// Words joined by spaces, wrapped at word boundaries: every line after the first starts
// with `indent` spaces.
std::string wrapWords(const std::vector<std::string> &words, std::size_t start,
                      std::size_t indent) {
  std::string out;
  std::size_t column = start;
  bool first = true;
  for (const std::string &word : words) {
    // The 1 counts the space before the word: at column 70 a word of 9 letters ends at 80 and
    // stays, one of 10 moves to the next line. A word is never split, so one that is wider than
    // the room left after the indent runs past the width.
    if (!first && column + 1 + word.size() > helpWidth && column > indent) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

std::vector<std::string> splitWords(const std::string &text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(' ', at);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    // Several spaces in a row give no empty words, which would otherwise come out as doubled
    // spaces.
    if (stop > at)
      words.push_back(text.substr(at, stop - at));
    at = stop + 1;
  }
  return words;
}

std::string usageLine(const Level &level, const std::string &path) {
  const std::string head = "Usage: " + std::string(programName) + path;
  const std::vector<std::string> words = usageWords(level);
  if (words.empty())
    return head + "\n";
  // The start and the indent are the same column, so that further lines stand under the first word
  // after the command.
  return head + " " + wrapWords(words, head.size() + 1, head.size() + 1) + "\n";
}

std::string listed(const std::string &name, const std::string &help) {
  std::string line = "  " + name;
  // At least one space must remain between the name and its help. With the two leading spaces a
  // name of up to 22 characters fits on the line; a longer one gets its help on the next line, at
  // the same column.
  if (line.size() + 1 > helpColumn)
    line += "\n" + std::string(helpColumn, ' ');
  else
    line += std::string(helpColumn - line.size(), ' ');
  return line + wrapWords(splitWords(help), helpColumn, helpColumn) + "\n";
}

// The path starts with a space when it is not empty, as in " scope set", because it is put
// straight after the program's name.
std::string helpText(const Level &level, const std::string &path) {
  std::string out = usageLine(level, path);
  out += "\n  " + wrapWords(splitWords(level.description), 2, 2) + "\n";
  out += "\nAvailable options:\n";
  for (const Item &item : level.items)
    if (!item.help.empty())
      out +=
          listed(item.kind == Kind::Option ? item.name + " " + item.metavar : item.name, item.help);
  out += listed("-h,--help", "Show this help text");
  if (!level.commands.empty()) {
    out += "\nAvailable commands:\n";
    for (const Level &command : level.commands)
      out += listed(command.word, command.description);
  }
  return out;
}

// ---- Parsing ------------------------------------------------------------------------------

struct Parsed {
  // Set by parseLevel on entry, before missingItems or nextArgument read it.
  const Level *level = nullptr;
  std::map<std::string, std::vector<std::string>> values; // by item name; a switch's are empty
  // The command word's own parse, null until one is read. Root, command and inner command thus
  // form a chain, as in root, `scope`, `set`.
  std::unique_ptr<Parsed> sub;

  // Asks for the key and not for a value, so it also answers for switches, whose entry holds no
  // values.
  bool given(const std::string &name) const { return values.contains(name); }
  std::optional<std::string> last(const std::string &name) const {
    const auto found = values.find(name);
    if (found == values.end() || found->second.empty())
      return std::nullopt;
    return found->second.back();
  }
  std::vector<std::string> all(const std::string &name) const {
    const auto found = values.find(name);
    return found == values.end() ? std::vector<std::string>{} : found->second;
  }
};

// Shared by all levels of one parse. The position only moves forward, and once "--" is met it
// counts for the outer levels too.
struct State {
  std::span<const std::string> words;
  std::size_t pos = 0;
  bool optionsEnded = false; // after "--"
  // The level whose usage goes with a refusal. It stays at the inner level after a hand-back: for
  // `status --bogus` the root does the refusing, but the usage shown is that of `status`.
  const Level *innermost = nullptr;
  std::string innermostPath;
};

ParseExit refused(const State &state, const std::string &message) {
  return ParseExit{1, "", message + "\n\n" + usageLine(*state.innermost, state.innermostPath)};
}

// The items still missing, as the usage line writes them.
std::vector<std::string> missingItems(const Parsed &parsed) {
  const Level &level = *parsed.level;
  std::vector<std::string> missing;
  bool addFormTaken = false;
  // --yes or a NAME without --add would otherwise be passed over in silence. With `discover
  // claude` the name is given and --add is not, so the message is "Missing: --add".
  for (const Item &item : level.items)
    if (item.underAdd && parsed.given(item.name))
      addFormTaken = true;
  for (const Item &item : level.items) {
    if (item.name == "--add" && addFormTaken && !parsed.given("--add"))
      missing.push_back(item.name);
    else if (item.required && !parsed.given(item.name))
      missing.push_back(itemUsage(item));
  }
  if (!level.commands.empty() && !parsed.sub)
    missing.emplace_back("COMMAND");
  return missing;
}

const Item *findOption(const Level &level, std::string_view name) {
  for (const Item &item : level.items)
    if (item.kind != Kind::Argument && item.name == name)
      return &item;
  return nullptr;
}

// The argument item that the next argument word fills, if any.
const Item *nextArgument(const Parsed &parsed) {
  // The first argument still empty takes the word, and a repeatable one takes each word from then
  // on. An argument listed after a repeatable one would therefore never be filled.
  for (const Item &item : parsed.level->items)
    if (item.kind == Kind::Argument && (item.repeatable || !parsed.given(item.name)))
      return &item;
  return nullptr;
}

// Done means that the words ran out. HandedBack means that the word at the current position does
// not belong to this level and is still unread, for the parent to try.
enum class LevelEnd { Done, HandedBack };

// Reads words for one level until they run out, one is refused, or one belongs to the parent. Both
// good ends leave the position where the caller can go on, so the caller need not tell them apart.
// Path holds the command words so far, for the usage line.
std::expected<LevelEnd, ParseExit> parseLevel(const Level &level, const std::string &path,
                                              bool hasParent, Parsed &parsed, State &state) {
  parsed.level = &level;
  state.innermost = &level;
  state.innermostPath = path;
  const auto handBackOr = [&](const std::string &message) -> std::expected<LevelEnd, ParseExit> {
    // A level gives a word up only when it is complete itself. `allow --bogus` is refused at once,
    // since SITE and --backend are still missing, whereas a complete level lets its parent decide.
    if (hasParent && missingItems(parsed).empty())
      return LevelEnd::HandedBack;
    return std::unexpected(refused(state, message));
  };
  while (state.pos < state.words.size()) {
    // Refers into the caller's arguments, not into the state, so it stays valid after the position
    // moves on.
    const std::string &word = state.words[state.pos];
    // From here on words starting with a dash are plain ones: `screen-test -- --help` screens the
    // text "--help". A second "--" is a plain word as well.
    if (!state.optionsEnded && word == "--") {
      state.optionsEnded = true;
      ++state.pos;
      continue;
    }
    // A lone "-" is left to be a plain word.
    if (!state.optionsEnded && word.size() > 1 && word[0] == '-') {
      // Answered as soon as it is met, before anything is found missing: `allow --help` prints the
      // help with status 0 although no site was given.
      if (word == "-h" || word == "--help")
        return std::unexpected(ParseExit{0, helpText(level, path), ""});
      std::string name = word;
      std::optional<std::string> joined;
      if (word.starts_with("--"))
        if (const std::size_t eq = word.find('='); eq != std::string::npos) {
          name = word.substr(0, eq);
          joined = word.substr(eq + 1);
        }
      const Item *item = findOption(level, name);
      // A repeated single option or a switch with a value goes the way of an unknown option. In
      // `status --config a --config b` the second one is handed back, and the root, which has no
      // options, refuses it.
      if (!item || (parsed.given(name) && !item->repeatable) ||
          (item->kind == Kind::Switch && joined))
        return handBackOr("Invalid option `" + word + "'");
      if (item->kind == Kind::Switch) {
        // The lookup alone creates the empty entry, and that entry is what marks the switch as
        // given.
        parsed.values[name];
        ++state.pos;
        continue;
      }
      std::string value;
      if (joined) {
        value = *joined;
        ++state.pos;
      } else if (state.pos + 1 < state.words.size()) {
        // The next word is taken whatever it looks like, also with a leading dash: `--limit -5`
        // reaches the limit's reader, which refuses it for being below 1.
        value = state.words[state.pos + 1];
        state.pos += 2;
      } else {
        return std::unexpected(refused(state, "The option `" + name + "` expects an argument."));
      }
      if (item->reader)
        if (auto refusal = item->reader(value))
          return std::unexpected(refused(state, "option " + name + ": " + *refusal));
      parsed.values[name].push_back(std::move(value));
      continue;
    }
    if (!level.commands.empty()) {
      // A level takes one command word. A plain word that the finished command handed back is not
      // tried as a second command.
      if (parsed.sub)
        return handBackOr("Invalid argument `" + word + "'");
      const Level *chosen = nullptr;
      for (const Level &command : level.commands)
        if (command.word == word)
          chosen = &command;
      if (!chosen)
        return std::unexpected(refused(state, "Invalid argument `" + word + "'"));
      // Stepped past the command word first, so that the inner level starts at its own words.
      ++state.pos;
      parsed.sub = std::make_unique<Parsed>();
      auto end = parseLevel(*chosen, path + " " + word, true, *parsed.sub, state);
      if (!end)
        return end;
      // After a hand-back the same word is now tried on this level; after Done the loop ends by
      // itself.
      continue;
    }
    const Item *item = nextArgument(parsed);
    if (!item)
      return handBackOr("Invalid argument `" + word + "'");
    if (item->reader)
      if (auto refusal = item->reader(word))
        return std::unexpected(refused(state, *refusal));
    parsed.values[item->name].push_back(word);
    ++state.pos;
  }
  const std::vector<std::string> missing = missingItems(parsed);
  if (!missing.empty()) {
    std::string message = "Missing:";
    for (const std::string &item : missing)
      message += " " + item;
    // An inner level may have moved these, but what is missing belongs to this level, so its usage
    // is the one to show.
    state.innermost = &level;
    state.innermostPath = path;
    return std::unexpected(refused(state, message));
  }
  return LevelEnd::Done;
}

// ---- From the parse to the action ---------------------------------------------------------

std::vector<llm::Power> powersOf(const std::vector<std::string> &texts) {
  std::vector<llm::Power> powers;
  for (const std::string &text : texts)
    powers.push_back(*llm::powerFromText(text)); // read once already: it reads
  return powers;
}

Lasting lastingOf(const Parsed &p) {
  return p.given("--run") ? Lasting::ThisRun : Lasting::Persisted;
}

Confirm confirmOf(const Parsed &p, const Asker &asker) {
  if (p.given("--yes"))
    return Confirmed{};
  return Ask{asker};
}

// Expects a parse with nothing missing. That is why root.sub is there, why the required values are
// taken unchecked, and why words that passed a reader are read again without a test. An item made
// optional in the table needs its dereference here changed as well.
Action actionOf(const Parsed &root, const Asker &asker) {
  const Parsed &p = *root.sub;
  const std::string &word = p.level->word;
  // Taken from the command's own level; for `scope` that is the outer one, where --config ends up
  // even when typed after `set` or `remove`.
  const std::optional<std::string> config = p.last("--config");
  const auto run = [&](Cmd cmd, std::optional<std::string> out = std::nullopt) -> Action {
    return Run{config, Command{std::move(cmd), std::move(out)}};
  };
  if (word == "serve") {
    // A port not given stays empty rather than becoming the built-in one, so that the
    // configuration's port can still apply.
    Options options{std::nullopt, config, AskAnywhere{}};
    if (auto port = p.last("--port"))
      options.port = *readPort(*port);
    if (auto where = p.last("--ask-in"))
      options.asking = *readAsking(*where);
    return Serve{options};
  }
  if (word == "settings")
    return Settings{config};
  if (word == "status")
    return run(CmdStatus{});
  if (word == "permissions")
    return run(CmdPermissions{});
  if (word == "log") {
    // With both switches given, --without-text wins, so the texts stay out.
    const LogForm form = p.given("--without-text") ? LogForm::LinesWithoutText
                         : p.given("--json")       ? LogForm::Lines
                                                   : LogForm::InWords;
    std::optional<std::int64_t> limit;
    if (auto text = p.last("--limit"))
      limit = *readLimit(*text);
    return run(CmdLog{limit, p.last("--site"), form});
  }
  if (word == "allow")
    return run(CmdAllow{*p.last("SITE"), *p.last("--backend"), powersOf(p.all("--with")),
                        p.last("--scope"), lastingOf(p), confirmOf(p, asker)});
  if (word == "revoke")
    return run(CmdRevoke{*p.last("SITE"), lastingOf(p)});
  if (word == "block")
    return run(CmdBlock{*p.last("SITE"), lastingOf(p)});
  if (word == "dump")
    return run(CmdDump{}, p.last("--output"));
  if (word == "reload")
    return run(CmdReload{});
  if (word == "compact")
    return run(CmdCompact{});
  if (word == "check")
    return run(CmdCheck{*p.last("FILE")});
  if (word == "answer")
    return run(CmdAnswer{*p.last("REF"), *readAnswer(*p.last("yes|no"))});
  if (word == "explain")
    return run(CmdExplain{*p.last("REF")});
  if (word == "scope") {
    const Parsed &s = *p.sub;
    if (s.level->word == "set")
      return run(CmdSetScope{*s.last("NAME"), powersOf(s.all("--right")), s.last("--policy")});
    return run(CmdRemoveScope{*s.last("NAME")});
  }
  if (word == "discover") {
    // Names or --yes without --add do not get this far: missingItems has already refused them.
    if (!p.given("--add"))
      return run(CmdDiscover{});
    return run(CmdAddBackends{p.all("NAME"), confirmOf(p, asker)});
  }
  // Reached by elimination, for `screen-test`; a command of the table without a branch above would
  // end up here too.
  return run(CmdScreenTest{p.last("--scope"), p.last("--ref"), p.last("TEXT")});
}

} // namespace

// The arguments need to live only for this call, since the values are copied out of them. The root
// has no parent to hand a word back to, so its parse ends either with all words read or with an
// exit.
std::expected<Action, ParseExit> parseCommandLine(std::span<const std::string> args,
                                                  const Asker &asker) {
  State state;
  state.words = args;
  Parsed root;
  auto end = parseLevel(grammar(), "", false, root, state);
  if (!end)
    return std::unexpected(std::move(end.error()));
  return actionOf(root, asker);
}

} // namespace gateway::cli
