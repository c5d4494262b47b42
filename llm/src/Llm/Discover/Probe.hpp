#pragma once

// Discovery probes: a model server to ask or a command-line agent to run, and what a found
// probe offers for adding.

#include "Llm/Backend.hpp"
#include "Llm/Connection.hpp"
#include "Llm/Discover/Check.hpp"
#include "Llm/Secret.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace llm {

// The backend that a found probe offers.
struct Offer {
  std::string offerLabel;
  std::optional<std::string> offerModel;
  bool operator==(const Offer &) const = default;
};

// One server address, used exactly as written.
struct AtUrl {
  std::string url;
  bool operator==(const AtUrl &) const = default;
};
// "http://" host ":" port path, for each port in order.
struct OnPorts {
  std::string host;
  std::vector<std::int64_t> ports;
  std::string path;
  bool operator==(const OnPorts &) const = default;
};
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

struct ProgramProbe {
  std::string programName;
  std::vector<std::string> programArgs;
  LlmCli programCli = LlmCli::ClaudeCli;
  Check programCheck;
  Offer programOffer;
  bool operator==(const ProgramProbe &) const = default;
};

struct ProbeServer {
  ServerProbe server;
  bool operator==(const ProbeServer &) const = default;
};
struct ProbeProgram {
  ProgramProbe program;
  bool operator==(const ProbeProgram &) const = default;
};
using Probe = std::variant<ProbeServer, ProbeProgram>;

inline bool eqProbe(const Probe &a, const Probe &b) { return a == b; }

// Probes by name in byte order.
using ProbeMap = std::map<std::string, Probe>;

inline bool eqProbes(const ProbeMap &a, const ProbeMap &b) { return a == b; }

// {"label", "model" when named}.
Json offerToJson(const Offer &offer);
// The probe object: "kind" "server" or "program" beside the probe's members; flags only when
// true, "path" only when not empty, "credential" only when held.
Json probeToJson(const Probe &probe);

} // namespace llm
