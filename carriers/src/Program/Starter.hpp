#pragma once

// The starter: the small program, apart from the gateway, that starts and keeps each run, so that
// no process of a run holds a copy of the gateway's memory (app/src/Starter.cpp). It owns the
// keeper's part of a run: it starts the run's program, tells the gateway on descriptor 3 whether
// that worked (0 or the error number, as an int) and later the program's wait status, keeps
// whatever the run leaves beneath it (its subreaper, or the init of the run's PID namespace), and
// ends it all, asked or once the program has exited, giving it a grace between SIGTERM and
// SIGKILL. Inside an enclosure it also carries the run's loopback ports to the Unix sockets bound
// in for them.
//
//   starter keep GRACE_MS [--init] [--relay PORT=SOCKET]... -- PROGRAM ARGUMENT...
//
// The gateway starts it (or bwrap, which starts it with --init inside the enclosure) in a session
// of its own, with the ending signals blocked until the starter waits for them. The starter joins
// a session keyring of its own, and the program runs under a system-call filter: no Unix socket
// made with socket(), no typing into a terminal, no keyrings, no io_uring, no userfaultfd, and,
// where no PID namespace bounds it, no tracing of another process.
//
// With --init the starter is the first process of the run's PID namespace: what the run's own
// processes send it is ignored, so only the gateway can ask it to end. It refuses --init anywhere
// else, where ending "every process of the namespace" would end every process it can reach.

#include <string>

namespace llm {

// The descriptor on which the starter reports.
inline constexpr int starterReport = 3;

// The starter's name, looked for beside the running program.
inline constexpr const char *starterName = "marrowvane-gateway-starter";

// The starter's path: beside the program that runs now.
std::string starterPath();

} // namespace llm
