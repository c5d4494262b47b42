#pragma once

// Discovery probes: a model server to ask or a command-line agent to run, and what a found
// probe offers for adding. Other names: offeredFor is offerOfLook, usableName and
// nameProblem are checkName; eqProbe, eqPlace and the like are the records' equality, and
// showsPrecProbe and the like their printed forms (`showsPrec`, Support/Show).

#include "Llm/Backend.hpp"
#include "Llm/Connection.hpp"
#include "Llm/Discover/Check.hpp"
#include "Llm/Secret.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace llm {

// The backend that a found probe offers.
struct Offer {
  std::string offerLabel;
  std::optional<std::string> offerModel;
  bool operator==(const Offer &) const = default;
};
MV_SHOW_RECORD(Offer, (offerLabel, offerModel))

// One server address, used exactly as written.
struct AtUrl {
  std::string url;
  bool operator==(const AtUrl &) const = default;
};
MV_SHOW_CONSTRUCTOR(AtUrl, (url))
// "http://" host ":" port path, for each port in order.
struct OnPorts {
  std::string host;
  std::vector<std::int64_t> ports;
  std::string path;
  bool operator==(const OnPorts &) const = default;
};
MV_SHOW_CONSTRUCTOR(OnPorts, (host, ports, path))
using Place = std::variant<AtUrl, OnPorts>;

struct ServerProbe {
  Protocol serverProtocol = Protocol::OllamaChat;
  Place serverPlace;
  bool serverRemote = false;
  bool serverInsecure = false;
  std::optional<CredentialRef> serverCredential;
  Check serverCheck;
  Offer serverOffer;
  bool operator==(const ServerProbe &) const = default;
};
MV_SHOW_RECORD(ServerProbe, (serverProtocol, serverPlace, serverRemote, serverInsecure,
                             serverCredential, serverCheck, serverOffer))

struct ProgramProbe {
  std::string programName;
  std::vector<std::string> programArgs;
  LlmCli programCli = LlmCli::ClaudeCli;
  Check programCheck;
  Offer programOffer;
  bool operator==(const ProgramProbe &) const = default;
};
MV_SHOW_RECORD(ProgramProbe, (programName, programArgs, programCli, programCheck, programOffer))

struct ProbeServer {
  ServerProbe server;
  bool operator==(const ProbeServer &) const = default;
};
MV_SHOW_CONSTRUCTOR(ProbeServer, (server))
struct ProbeProgram {
  ProgramProbe program;
  bool operator==(const ProbeProgram &) const = default;
};
MV_SHOW_CONSTRUCTOR(ProbeProgram, (program))
using Probe = std::variant<ProbeServer, ProbeProgram>;

inline bool eqProbe(const Probe &a, const Probe &b) { return a == b; }

// Probes by name in byte order.
using ProbeMap = std::map<std::string, Probe>;

inline bool eqProbes(const ProbeMap &a, const ProbeMap &b) { return a == b; }

// What looking at a probe does: ask a server at a connection, or run a program.
struct LookAtServer {
  ConnectionSpec connection;
  bool operator==(const LookAtServer &) const = default;
};
MV_SHOW_CONSTRUCTOR(LookAtServer, (connection))
struct LookRunning {
  std::string program;
  std::vector<std::string> arguments;
  bool operator==(const LookRunning &) const = default;
};
MV_SHOW_CONSTRUCTOR(LookRunning, (program, arguments))
using Look = std::variant<LookAtServer, LookRunning>;

// What a found probe offers for adding as a backend.
struct OfferServer {
  ConnectionSpec connection;
  bool operator==(const OfferServer &) const = default;
};
MV_SHOW_CONSTRUCTOR(OfferServer, (connection))
struct OfferProgram {
  std::string label;
  LlmCli cli = LlmCli::ClaudeCli;
  bool operator==(const OfferProgram &) const = default;
};
MV_SHOW_CONSTRUCTOR(OfferProgram, (label, cli))
using Offered = std::variant<OfferServer, OfferProgram>;

// The check and the offer of either kind of probe.
const Check &probeCheck(const Probe &probe);
const Offer &probeOffer(const Probe &probe);

// Nothing for a usable name of a probe or an offer: 1 to 40 ASCII letters, digits, ".", "-"
// or "_". Otherwise the name in double quotes + " is not a usable name: ...".
std::optional<std::string> checkName(std::string_view name);

// A server probe may try at most this many ports, a program probe take this many arguments of
// at most so many characters.
inline constexpr std::size_t maxProbePorts = 16;
inline constexpr std::size_t maxProgramArgs = 8;
inline constexpr std::size_t maxProgramArgLength = 200;

// Nothing when the probe's own fields keep every rule: a usable offer label, a well-formed
// place, "remote" exactly for another machine, "insecure" exactly for another machine over
// plain http, a credential never over plain http to another machine nor for an Ollama server,
// a program by bare name with few short arguments. Otherwise the sentence of the first rule
// broken, without context.
std::optional<std::string> probeProblem(const Probe &probe);

// "http://" host ":" port path.
std::string portUrl(std::string_view host, std::int64_t port, std::string_view path);

// The looks in the order they are tried: one run for a program; for a server one connection
// per address, labelled with the offer's label and carrying the probe's protocol, credential
// and offer model, and never a context size.
std::vector<Look> probeLooks(const Probe &probe);

// The offer of a probe for one of its looks; nothing for a look of the other kind.
std::optional<Offered> offerOfLook(const Probe &probe, const Look &look);

// The label an offered backend would be added under.
const std::string &offeredLabel(const Offered &offered);

// An offer object: "label", and "model" when named (null is none).
[[nodiscard]] JsonResult<Offer> parseOffer(const JsonCursor &value);
// A probe object of either kind. Only its form is judged here; `probeProblem` judges the
// probe built.
[[nodiscard]] JsonResult<Probe> parseProbe(const JsonCursor &value);

// {"label", "model" when named}.
Json offerToJson(const Offer &offer);
// The probe object: "kind" "server" or "program" beside the probe's members; flags only when
// true, "path" only when not empty, "credential" only when held.
Json probeToJson(const Probe &probe);

} // namespace llm
