#pragma once

// The starter: the small program, apart from the gateway, that starts and keeps each run, so that
// no process of a run holds a copy of the gateway's memory. It owns the keeper's part of a run: it
// starts the run's program, tells the gateway on descriptor 3 whether that worked (0 or the error
// number, as an int) and later the program's wait status, keeps whatever the run leaves
// beneath it (its subreaper, or the init of the run's PID namespace), and ends it all, asked or
// once the program has exited, giving it a grace between SIGTERM and SIGKILL. Inside an
// enclosure it also carries the run's loopback ports to the Unix sockets bound in for them.
//
//   starter keep GRACE_MS [--init] [--relay PORT=SOCKET]... -- PROGRAM ARGUMENT...
//   starter enclose BWRAP ARGUMENT...   (ignores the ending signals, then becomes BWRAP, which
//                                        starts `starter keep --init ...` inside)
//
// With --init the starter is the first process of the run's PID namespace: what the run's own
// processes send it is ignored, so only the gateway can ask it to end.

#include <string>

namespace llm {

// The descriptor on which the starter reports.
inline constexpr int starterReport = 3;

// The starter's name, looked for beside the running program.
inline constexpr const char *starterName = "marrowvane-gateway-starter";

// The starter's path: beside the program that runs now.
std::string starterPath();

// The starter's whole work; what its main gives back.
int runStarter(int argc, char **argv);

} // namespace llm
