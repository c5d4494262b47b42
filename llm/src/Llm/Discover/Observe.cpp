/*
 * Carries out the looks of probes through the carriers handed in and gathers what they saw.
 * discover makes one task per probe and hands them to a runner; each task has observeProbe try the
 * looks in turn through observeLook, and judgeProbe turns the pairs it gets back into a finding. A
 * carrier's failure becomes part of the observation, so the loop simply goes on to the next look.
 * The tasks hold the carriers, the working directory and the discovery by reference.
 */
#include "Llm/Discover/Observe.hpp"

#include "Llm.hpp"
#include "Llm/Endpoint.hpp"
#include "Program.hpp"
#include "Support/RunTogether.hpp"
#include "Support/Text.hpp"

namespace llm {

namespace {

// Standard output then standard error, cut to the excerpt's characters; standard error is
// not copied at all when standard output alone fills the excerpt.
std::string outputExcerpt(const ProgramOutput &out) {
  const std::string_view fromStdout = takeCodePoints(out.outStdout, outputExcerptLimit);
  std::string kept(fromStdout);
  // Equal sizes mean nothing was cut from standard output: 4000 characters of it leave 96 for
  // standard error, and exactly 4096 leave 0.
  if (fromStdout.size() == out.outStdout.size()) {
    const std::size_t left = outputExcerptLimit - codePointCount(fromStdout);
    kept += takeCodePoints(out.outStderr, left);
  }
  return kept;
}

Observation runProgram(const LlmCarriers &carriers, const std::string &workdir,
                       const LookRunning &look) {
  const Invocation invocation{look.program, textArguments(look.arguments), "", workdir};
  auto output = carriers.carryProgram(invocation);
  ProgramRun run =
      output ? ProgramRun{Ran{output->outExit, outputExcerpt(*output)}} : ProgramRun{Missing{}};
  return Observation{std::nullopt, std::move(run), std::nullopt};
}

Observation askAtServer(const LlmCarriers &carriers, const LookAtServer &look) {
  const ServerEndpoint &endpoint = look.connection.connEndpoint;
  if (endpoint.endpointProtocol == Protocol::OllamaChat || !endpoint.endpointCredential)
    return Observation{askServer(carriers, look.connection, std::nullopt), std::nullopt,
                       std::nullopt};
  // Resolved for this request only; the key lives no longer than this call.
  auto key = carriers.carryCredential(*endpoint.endpointCredential);
  // The answer stays absent here, which keeps a server that was not asked apart from one that was
  // asked and gave Unanswered.
  if (!key)
    return Observation{std::nullopt, std::nullopt, false};
  return Observation{askServer(carriers, look.connection, std::move(*key)), std::nullopt, true};
}

} // namespace

ServerAnswer askServer(const LlmCarriers &carriers, const ConnectionSpec &connection,
                       const std::optional<Secret> &key) {
  const ModelLister lister = endpointModelLister(connection.connEndpoint, key);
  auto response = carriers.carryHttp(lister.listerRequest);
  if (!response)
    return Unanswered{showsPrecLlmErrorKind(response.error().errorKind)};
  std::optional<std::vector<std::string>> names;
  // The body is read whatever the status, and a failed read only leaves the names absent while the
  // status is kept. An empty listing still engages the optional, so it differs from no listing.
  if (auto models = lister.listerRead(*response)) {
    names.emplace();
    names->reserve(models->size());
    for (auto &model : *models)
      names->push_back(std::move(model.modelName));
  }
  return Responded{response->resStatus, std::move(names)};
}

Observation observeLook(const LlmCarriers &carriers, const std::string &workdir, const Look &look) {
  if (const auto *running = std::get_if<LookRunning>(&look))
    return runProgram(carriers, workdir, *running);
  return askAtServer(carriers, std::get<LookAtServer>(look));
}

std::vector<std::pair<Look, Observation>> observeProbe(const LlmCarriers &carriers,
                                                       const std::string &workdir,
                                                       const Discovery &discovery,
                                                       const Probe &probe) {
  const Check &check = probeCheck(probe);
  std::vector<std::pair<Look, Observation>> seen;
  for (auto &look : probeLooks(probe)) {
    Observation observation = observeLook(carriers, workdir, look);
    // Judged before the observation is moved into the list below.
    const bool passed =
        std::holds_alternative<Passed>(judgeCheck(discovery.discoveryChecks(), observation, check));
    seen.emplace_back(std::move(look), std::move(observation));
    // Failed and Undecided both go on to the next look. With three ports of which the second
    // passes, two pairs come back and the passing one is last.
    if (passed)
      break;
  }
  return seen;
}

std::vector<Finding> discover(const ProbeRunner &runner, const LlmCarriers &carriers,
                              const std::string &workdir, const Discovery &discovery) {
  std::vector<ProbeTask> tasks;
  tasks.reserve(discovery.discoveryProbes().size());
  // The name and probe are references into the discovery's own map, so the discovery has to
  // outlive the runner's call and the runner has to finish each task before it returns.
  for (const auto &[name, probe] : discovery.discoveryProbes())
    tasks.emplace_back([&carriers, &workdir, &discovery, &name, &probe] {
      return judgeProbe(discovery, name, probe, observeProbe(carriers, workdir, discovery, probe));
    });
  return runner(std::move(tasks));
}

std::vector<Finding> discoverTogether(const LlmCarriers &carriers, const std::string &workdir,
                                      const Discovery &discovery) {
  return discover([](std::vector<ProbeTask> tasks) { return runTogether(std::move(tasks)); },
                  carriers, workdir, discovery);
}

} // namespace llm
