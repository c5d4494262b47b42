// The help of every level, exactly as the program prints it.

#pragma once

#include <string>
#include <vector>

// Pairs the words of a command line with the help page expected for them, so that a test can go
// through the list, add `--help` to the words and compare the output as a whole. The pages are
// plain data: nothing here is derived from the program's own command table, so a change to an
// option, a default or a description has to be made here as well. There is one page for the
// program itself, one for each of its 17 commands and two for the commands under `scope`, 20 in
// all.
struct HelpCase {
  // One element for each argument, as Program takes them: `scope set` is {"scope", "set"}, since a
  // single string with a blank in it would reach the program as one argument. An empty list stands
  // for the program called with `--help` alone, which prints the list of commands.
  std::vector<std::string> words; // before --help
  // Every byte counts in an exact comparison, blanks and the last newline included. The text
  // starts on the same line as the opening parenthesis, because a newline after it would become
  // part of the page, and the closing one stands on a line of its own, so each page ends with
  // exactly one newline. Descriptions start after 25 characters: `  --port N` takes 10 and is
  // followed by 15 blanks.
  std::string text;
};

// The list is built at the first call and lives until the program ends, so callers may keep the
// reference or pointers into it. Being inline, the function can stand in a header that several
// sources include, and they all share the one list. It is const because a test that changed a page
// would change it for the tests after it.
inline const std::vector<HelpCase> &helpCases() {
  // No line is longer than 80 characters, and a wrapped usage line goes on under the first word
  // after the command. For `allow`, the usage up to `--backend NAME` takes 67 characters; a blank
  // and `[--with JSON]` would make 81, so that option starts the next line, after 32 blanks.
  // Rewording an option can therefore move the breaks in the lines after it. The description of
  // `--config` is repeated in 17 pages, all but the first and the two under `scope`, and has to be
  // changed in each. The raw strings end only at `)help"`, so quotes and parentheses need no
  // escapes.
  static const std::vector<HelpCase> cases{
    {{},
     R"help(Usage: marrowvane-gateway COMMAND

  Let web pages ask this machine's models, for the sites you name

Available options:
  -h,--help              Show this help text

Available commands:
  serve                  Run the gateway
  settings               Open a page in the browser to edit scopes and sites,
                         served until you stop it
  status                 Ask how the gateway is
  permissions            Show who may use what, and what each has used
  log                    Show the history
  allow                  Let a site use a backend
  revoke                 Remove a site
  block                  Refuse a site
  dump                   Print the configuration as it stands
  reload                 Read the configuration file again
  compact                Coarsen the history as the configuration's retention
                         says, now
  check                  Show what loading a file would change, and change
                         nothing
  answer                 Answer a question a policy put about a request
  explain                Say why a request came to what it did, with the policy
                         of that time
  scope                  Set a scope of the configuration, or remove one
  discover               Look for the models this machine can ask; with --add,
                         add them
  screen-test            Screen text, or a recorded request, as the gateway
                         would now, and change nothing else
)help"},
    {{"serve"},
     R"help(Usage: marrowvane-gateway serve [--port N] [--config FILE] [--ask-in WHERE]

  Run the gateway

Available options:
  --port N               The loopback port to listen on (default: the
                         configuration's, else 7878)
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  --ask-in WHERE         Where a person is asked when a site asks to be allowed:
                         terminal, a dialog program (zenity, kdialog, osascript)
                         or browser; by default a dialog program if one is
                         found, else the browser, else the terminal if there is
                         one
  -h,--help              Show this help text
)help"},
    {{"settings"},
     R"help(Usage: marrowvane-gateway settings [--config FILE]

  Open a page in the browser to edit scopes and sites, served until you stop it

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  -h,--help              Show this help text
)help"},
    {{"status"},
     R"help(Usage: marrowvane-gateway status [--config FILE]

  Ask how the gateway is

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  -h,--help              Show this help text
)help"},
    {{"permissions"},
     R"help(Usage: marrowvane-gateway permissions [--config FILE]

  Show who may use what, and what each has used

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  -h,--help              Show this help text
)help"},
    {{"log"},
     R"help(Usage: marrowvane-gateway log [--config FILE] [--limit N] [--site SITE] [--json]
                              [--without-text]

  Show the history

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  --limit N              The last N events (default: the configuration's, else
                         50)
  --site SITE            Only what concerns this site
  --json                 As the lines of the log, as JSON
  --without-text         As the lines of the log, without what pages said: for
                         sharing
  -h,--help              Show this help text
)help"},
    {{"allow"},
     R"help(Usage: marrowvane-gateway allow [--config FILE] SITE --backend NAME
                                [--with JSON] [--scope NAME] [--run] [--yes]

  Let a site use a backend

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  SITE                   A site's origin, e.g. https://example.com
  --backend NAME         A backend of the gateway, e.g. claude
  --with JSON            A power to give a backend that can be narrowed
                         (claude), as {"tool":"Read","in":["workdir","~/notes"]}
                         or {"tool":"Web"}; repeat for more (default: none)
  --scope NAME           A scope of the configuration (default: the one with the
                         fewest rights that gives what the backend runs with)
  --run                  For this run only: do not save the change to the
                         configuration
  --yes                  Accept what the backend can do without asking
  -h,--help              Show this help text
)help"},
    {{"revoke"},
     R"help(Usage: marrowvane-gateway revoke [--config FILE] SITE [--run]

  Remove a site

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  SITE                   A site's origin, e.g. https://example.com
  --run                  For this run only: do not save the change to the
                         configuration
  -h,--help              Show this help text
)help"},
    {{"block"},
     R"help(Usage: marrowvane-gateway block [--config FILE] SITE [--run]

  Refuse a site

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  SITE                   A site's origin, e.g. https://example.com
  --run                  For this run only: do not save the change to the
                         configuration
  -h,--help              Show this help text
)help"},
    {{"dump"},
     R"help(Usage: marrowvane-gateway dump [--config FILE] [--output FILE]

  Print the configuration as it stands

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  --output FILE          Write it to this file, whole and atomically, instead of
                         printing it
  -h,--help              Show this help text
)help"},
    {{"reload"},
     R"help(Usage: marrowvane-gateway reload [--config FILE]

  Read the configuration file again

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  -h,--help              Show this help text
)help"},
    {{"compact"},
     R"help(Usage: marrowvane-gateway compact [--config FILE]

  Coarsen the history as the configuration's retention says, now

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  -h,--help              Show this help text
)help"},
    {{"check"},
     R"help(Usage: marrowvane-gateway check [--config FILE] FILE

  Show what loading a file would change, and change nothing

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  -h,--help              Show this help text
)help"},
    {{"answer"},
     R"help(Usage: marrowvane-gateway answer [--config FILE] REF yes|no

  Answer a question a policy put about a request

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  REF                    The ref of a waiting question, as permissions shows it
  -h,--help              Show this help text
)help"},
    {{"explain"},
     R"help(Usage: marrowvane-gateway explain [--config FILE] REF

  Say why a request came to what it did, with the policy of that time

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  REF                    A request's ref, as a refused page was told it
  -h,--help              Show this help text
)help"},
    {{"scope"},
     R"help(Usage: marrowvane-gateway scope [--config FILE] COMMAND

  Set a scope of the configuration, or remove one

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  -h,--help              Show this help text

Available commands:
  set                    Give a scope these rights, replacing one of that name
  remove                 Remove a scope no saved grant names
)help"},
    {{"scope", "set"},
     R"help(Usage: marrowvane-gateway scope set NAME [--right JSON] [--policy NAME]

  Give a scope these rights, replacing one of that name

Available options:
  --right JSON           A power the scope gives, as allow --with writes it;
                         repeat for more
  --policy NAME          The policy that screens what a site with this scope
                         asks; a scope that gives rights needs one
  -h,--help              Show this help text
)help"},
    {{"scope", "remove"},
     R"help(Usage: marrowvane-gateway scope remove NAME

  Remove a scope no saved grant names

Available options:
  -h,--help              Show this help text
)help"},
    {{"discover"},
     R"help(Usage: marrowvane-gateway discover [--config FILE] [--add [--yes] [NAME]]

  Look for the models this machine can ask; with --add, add them

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  --add                  Add what was found: the backends named, or with no name
                         those that stay on this machine
  --yes                  Add without asking first
  NAME                   A backend, or the probe that found it
  -h,--help              Show this help text
)help"},
    {{"screen-test"},
     R"help(Usage: marrowvane-gateway screen-test [--config FILE] [--scope NAME] [--ref REF]
                                      [TEXT]

  Screen text, or a recorded request, as the gateway would now, and change
  nothing else

Available options:
  --config FILE          The configuration to read and to save to (default:
                         marrowvane-gateway/config.json in the XDG config
                         directory; without a file, the built-in one)
  --scope NAME           The scope whose policy reads it (default: the
                         request's, else the first that is served)
  --ref REF              Screen the conversation of a recorded request
  TEXT                   Text to screen
  -h,--help              Show this help text
)help"},
  };
  // The pages stand in the order in which the first page lists the commands, with `scope set` and
  // `scope remove` right after `scope`. A new command needs a line in that first page as well as a
  // page of its own, and a new one under `scope` needs a line in the page of `scope`. A command's
  // summary stands in both places, often wrapped differently: in the list it starts after 25
  // characters, on its own page after 2, so the one for `settings` takes two lines in the list and
  // one on its page.
  return cases;
}
