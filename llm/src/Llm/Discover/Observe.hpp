#pragma once

// Looking at probes through the carriers, and the discovery run: every probe at once, the
// looks of one probe one after another until one passes. No input or output of its own.

#include "Llm/Carriers.hpp"
#include "Llm/Connection.hpp"
#include "Llm/Discover/Discovery.hpp"
#include "Llm/Discover/Observation.hpp"
#include "Llm/Discover/Probe.hpp"
#include "Llm/Secret.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace llm {

// The most characters of a program's output that a look keeps.
inline constexpr std::size_t outputExcerptLimit = 4096;

// One model-listing request to the endpoint of the connection, with the key in a concealed
// Authorization header when there is one: Responded with the status and the listed names
// (absent when the answer is not a listing), or Unanswered with the kind of failure. Nothing
// of an error's message is kept.
ServerAnswer askServer(const LlmCarriers &carriers, const ConnectionSpec &connection,
                       const std::optional<Secret> &key);

// What one look saw. A program runs once in `workdir`, by name and argument vector, with no
// input: Ran with its exit code and the first 4096 characters of its standard output then
// standard error, or Missing. A server is asked once; an OpenAI-compatible one with a
// credential has it resolved just before, and is not asked when it does not resolve. Never
// fails: every carrier failure is part of the observation.
Observation observeLook(const LlmCarriers &carriers, const std::string &workdir, const Look &look);

// The looks of the probe in order, each with what it saw, up to and including the first that
// passes the probe's check.
std::vector<std::pair<Look, Observation>> observeProbe(const LlmCarriers &carriers,
                                                       const std::string &workdir,
                                                       const Discovery &discovery,
                                                       const Probe &probe);

using ProbeTask = std::function<Finding()>;
// Runs the tasks and gives one finding per task, in task order.
using ProbeRunner = std::function<std::vector<Finding>(std::vector<ProbeTask>)>;

// One finding per probe, in probe-name order: each probe's task looks and judges, and the
// runner decides how the tasks are scheduled. Never Configured; that is `markConfigured`'s.
std::vector<Finding> discover(const ProbeRunner &runner, const LlmCarriers &carriers,
                              const std::string &workdir, const Discovery &discovery);

// `discover` with every probe on a thread of its own (`runTogether`).
std::vector<Finding> discoverTogether(const LlmCarriers &carriers, const std::string &workdir,
                                      const Discovery &discovery);

} // namespace llm
