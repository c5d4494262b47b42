/*
 * Turns a parsed client command back into the words that name it on the command line, choosing by
 * the variant's alternative alone and never by the fields inside.
 */
#include "Gateway/ClientCommand.hpp"

#include "Support/Overloaded.hpp"

namespace gateway::cli {

// A CmdDiscover gives "discover" while a CmdAddBackends gives "discover --add", whatever names it
// holds, so the result may be more than one word.
std::string commandWord(const Cmd &cmd) {
  // There is no catch-all case, so a new alternative in Cmd does not compile until it gets its
  // word here. Each case must return the same type, as std::visit requires; the literals all decay
  // to const char* and become a std::string on return.
  return std::visit(llm::overloaded{
                        [](const CmdStatus &) { return "status"; },
                        [](const CmdPermissions &) { return "permissions"; },
                        [](const CmdLog &) { return "log"; },
                        [](const CmdAllow &) { return "allow"; },
                        [](const CmdRevoke &) { return "revoke"; },
                        [](const CmdBlock &) { return "block"; },
                        [](const CmdDump &) { return "dump"; },
                        [](const CmdReload &) { return "reload"; },
                        [](const CmdCompact &) { return "compact"; },
                        [](const CmdCheck &) { return "check"; },
                        [](const CmdAnswer &) { return "answer"; },
                        [](const CmdExplain &) { return "explain"; },
                        [](const CmdScreenTest &) { return "screen-test"; },
                        [](const CmdDiscover &) { return "discover"; },
                        [](const CmdSetScope &) { return "scope set"; },
                        [](const CmdRemoveScope &) { return "scope remove"; },
                        [](const CmdAddBackends &) { return "discover --add"; },
                    },
                    cmd);
}

} // namespace gateway::cli
