/*
 * Reads probes and offers from JSON, judges whether a probe's fields fit together, and derives
 * from a probe the looks to try, the backend to offer and its JSON form. parseProbe chooses a
 * reader by "kind" and settles form only, so probeProblem has to be asked about the result before
 * its ports, flags and names can be relied on. probeLooks expands the probe into connections or a
 * single run, and offerOfLook turns one of those looks into what can be added. No state is kept
 * between calls.
 */
#include "Llm/Discover/Probe.hpp"
#include "Support/Try.hpp"

#include "Llm/Address.hpp"
#include "Llm/Json.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

namespace llm {

namespace {

// Plain range comparisons keep the answer independent of the locale, and a byte of 128 or above
// falls in none of the ranges whether char is signed or not.
bool usableNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

constexpr std::string_view remoteNeededText =
    R"(a host other than this machine needs "remote": true, since looking sends it a request)";
constexpr std::string_view remoteRefusedText = R"("remote" is for a host other than this machine)";
constexpr std::string_view insecureNeededText =
    R"(another machine over plain http needs "insecure": true)";
constexpr std::string_view insecureRefusedText =
    R"("insecure" is for another machine over plain http)";
constexpr std::string_view plainCredentialText =
    "a credential is not sent to another machine over plain http";
constexpr std::string_view ollamaCredentialText =
    "an Ollama server takes no credential: its protocol sends none";

std::optional<std::string> sentence(std::string_view text) { return std::string(text); }

// The scheme and host a server probe is looked at on, or the place's problem.
struct Reach {
  std::string scheme;
  std::string host;
};

// For a url the scheme and host come from parsing it; for ports the fields are checked one by one
// and the first broken rule is the one reported. serverProblem needs both parts to decide which
// flags the probe must carry.
[[nodiscard]] std::expected<Reach, std::string> placeReach(const Place &place) {
  if (const auto *at = std::get_if<AtUrl>(&place)) {
    auto address = parseAddress(at->url);
    if (!address)
      return std::unexpected(std::move(address.error()));
    return Reach{std::move(address->addressScheme), std::move(address->addressHost)};
  }
  const auto &on = std::get<OnPorts>(place);
  if (!checkHost(on.host))
    return std::unexpected("the host is not one");
  if (on.ports.empty())
    return std::unexpected("a probe tries at least one port");
  if (on.ports.size() > maxProbePorts)
    return std::unexpected("a probe tries at most " + std::to_string(maxProbePorts) + " ports");
  // Ports are held as 64-bit integers, so values such as 0, -1 or 70000 survive reading and are
  // caught here.
  if (std::ranges::any_of(on.ports, [](std::int64_t p) { return p < 1 || p > 65535; }))
    return std::unexpected("a port is between 1 and 65535");
  // An empty path is fine. Without the leading slash, port 8080 and path "v1" would run together
  // as "8080v1" in portUrl.
  if (!on.path.empty() && on.path.front() != '/')
    return std::unexpected("a path begins with a slash");
  // portUrl pastes the path in unescaped, so a "?" or "#" would change which part of the address
  // the rest belongs to.
  if (on.path.find_first_of("?#@ ") != std::string::npos)
    return std::unexpected("a path has no query, fragment or space");
  // The scheme has to agree with the one portUrl writes, or the plain http rules would judge a
  // different address from the one asked.
  return Reach{"http", on.host};
}

std::optional<std::string> serverProblem(const ServerProbe &s) {
  auto reach = placeReach(s.serverPlace);
  if (!reach)
    return std::move(reach.error());
  // The two facts that decide the flags: whether the host is another machine, and whether the
  // scheme is plain http. Each flag must match them exactly, so a needless flag is refused just as
  // a lacking one is.
  const bool elsewhere = !isLoopbackHostName(reach->host);
  const bool plain = reach->scheme == "http";
  if (elsewhere && !s.serverRemote)
    return sentence(remoteNeededText);
  if (!elsewhere && s.serverRemote)
    return sentence(remoteRefusedText);
  if (elsewhere && plain && !s.serverInsecure)
    return sentence(insecureNeededText);
  // Refuses the flag for a loopback host, and for another machine over https.
  if (s.serverInsecure && !(elsewhere && plain))
    return sentence(insecureRefusedText);
  // Reached for another machine over plain http only when "insecure" is set, so that flag permits
  // the request but never a credential with it. A loopback host over plain http may have one.
  if (elsewhere && plain && s.serverCredential)
    return sentence(plainCredentialText);
  if (s.serverProtocol == Protocol::OllamaChat && s.serverCredential)
    return sentence(ollamaCredentialText);
  return std::nullopt;
}

std::optional<std::string> programProblem(const ProgramProbe &p) {
  // The space is refused along with both kinds of slash, so a command line such as "tool
  // --version" cannot stand in for a name; arguments have a list of their own.
  if (p.programName.empty() || p.programName.find_first_of("/\\ ") != std::string::npos)
    return sentence("a program is a name on the PATH, without a path or a space");
  const bool tooMany = p.programArgs.size() > maxProgramArgs;
  // A list that is too long and an argument that is too long share one sentence, which states both
  // limits. An empty list passes.
  if (tooMany || std::ranges::any_of(p.programArgs, [](const std::string &arg) {
        return longerThan(arg, maxProgramArgLength);
      }))
    return "a program probe takes at most " + std::to_string(maxProgramArgs) +
           " arguments of at most " + std::to_string(maxProgramArgLength) + " characters";
  return std::nullopt;
}

// readServer refuses a key that is not listed before it reads any member, so a new member has to
// be added here as well as read there. The array size goes up with it.
constexpr std::array<std::string_view, 11> serverKeys{
    "kind",   "protocol", "url",        "host",  "ports", "path",
    "remote", "insecure", "credential", "check", "offer"};
// readProgram looks this "cli" member up through cliKey, so the two spellings have to stay the
// same; otherwise the required member would itself be refused.
constexpr std::array<std::string_view, 6> programKeys{"kind", "program", "args",
                                                      "cli",  "check",   "offer"};

// A key counts as given when the object holds it, null included.
bool holds(const JsonCursor &object, std::string_view key) {
  return object.json().find(key) != nullptr;
}

// No range is checked at this point; placeReach holds the port to 1 to 65535 later.
[[nodiscard]] JsonResult<std::int64_t> readPort(const JsonCursor &c) { return readInt64(c); }

[[nodiscard]] JsonResult<Place> readPlace(const JsonCursor &object) {
  const bool url = holds(object, "url");
  const bool hostOrPorts = holds(object, "host") || holds(object, "ports");
  // Decided on which keys are present, before any value is read: a "url" beside a "ports" of null
  // is still refused as both.
  if (url && hostOrPorts)
    return std::unexpected(
        object.fail("a server probe is at a url or at a host and ports, not both"));
  if (url) {
    if (holds(object, "path"))
      return std::unexpected(object.fail("a probe with a url has no path of its own"));
    MV_TRY(text, readRequired(object, "url", readText));
    return AtUrl{std::move(*text)};
  }
  // Either "host" or "ports" is enough to get past this line; the required reads below then report
  // whichever of the two is lacking.
  if (!hostOrPorts)
    return std::unexpected(object.fail("a server probe is at a url or at a host and ports"));
  MV_TRY(host, readRequired(object, "host", readText));
  MV_TRY(ports, readRequired(object, "ports", [](const JsonCursor &c) {
           return readList<std::int64_t>(c, readPort);
         }));
  MV_TRY(path, readOptional(object, "path", std::string(), readText));
  return OnPorts{std::move(*host), std::move(*ports), std::move(*path)};
}

[[nodiscard]] JsonResult<Probe> readServer(const JsonCursor &object) {
  // Comes first so that a misspelt optional key, such as "remot", is an error and does not quietly
  // leave the flag at false.
  MV_TRY(keys, onlyKeys("a server probe", serverKeys, object));
  MV_TRY(place, readPlace(object));
  MV_TRY(protocol, readRequired(object, "protocol", parseProtocol));
  MV_TRY(remote, readOptional(object, "remote", false, readBool));
  MV_TRY(insecure, readOptional(object, "insecure", false, readBool));
  // The reference is wrapped in an optional so that the reader's type matches the default, which
  // stands for no credential.
  MV_TRY(credential,
         readOptional(object, "credential", std::optional<CredentialRef>(),
                      [](const JsonCursor &c) -> JsonResult<std::optional<CredentialRef>> {
                        MV_TRY(ref, parseCredentialRef(c));
                        return std::move(*ref);
                      }));
  MV_TRY(check, readRequired(object, "check", parseCheck));
  MV_TRY(offer, readRequired(object, "offer", parseOffer));
  return ProbeServer{ServerProbe{*protocol, std::move(*place), *remote, *insecure,
                                 std::move(*credential), std::move(*check), std::move(*offer)}};
}

[[nodiscard]] JsonResult<Probe> readProgram(const JsonCursor &object) {
  MV_TRY(keys, onlyKeys("a program probe", programKeys, object));
  MV_TRY(program, readRequired(object, "program", readText));
  // Leaving "args" out means the single argument "--version", whereas an empty list given
  // explicitly runs the program with no arguments.
  MV_TRY(args,
         readOptional(object, "args", std::vector<std::string>{"--version"},
                      [](const JsonCursor &c) { return readList<std::string>(c, readText); }));
  MV_TRY(cli, readRequired(object, cliKey, cliFromJson));
  MV_TRY(check, readRequired(object, "check", parseCheck));
  MV_TRY(offer, readRequired(object, "offer", parseOffer));
  return ProbeProgram{ProgramProbe{std::move(*program), std::move(*args), *cli, std::move(*check),
                                   std::move(*offer)}};
}

} // namespace

// The label is taken as any text here; probeProblem puts it through checkName afterwards.
JsonResult<Offer> parseOffer(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "offer"));
  MV_TRY(keys, onlyKeys("an offer", {"label", "model"}, value));
  MV_TRY(label, readRequired(value, "label", readText));
  MV_TRY(model, readOptional(value, "model", std::optional<std::string>(),
                             [](const JsonCursor &c) -> JsonResult<std::optional<std::string>> {
                               MV_TRY(text, readText(c));
                               return std::move(*text);
                             }));
  return Offer{std::move(*label), std::move(*model)};
}

JsonResult<Probe> parseProbe(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "probe"));
  MV_TRY(kind, readRequired(value, "kind", readText));
  if (*kind == "server")
    return readServer(value);
  if (*kind == "program")
    return readProgram(value);
  // The match on "kind" is exact, so "Server" ends up here too, with the given text repeated in
  // the message.
  return std::unexpected(value.fail("a probe is a server or a program, not " + *kind));
}

#undef MV_TRY

// The reference points into the probe passed in, so it must not be kept beyond that probe's life;
// the same goes for probeOffer.
const Check &probeCheck(const Probe &probe) {
  if (const auto *s = std::get_if<ProbeServer>(&probe))
    return s->server.serverCheck;
  return std::get<ProbeProgram>(probe).program.programCheck;
}

const Offer &probeOffer(const Probe &probe) {
  if (const auto *s = std::get_if<ProbeServer>(&probe))
    return s->server.serverOffer;
  return std::get<ProbeProgram>(probe).program.programOffer;
}

// A value coming back means trouble: "my-server.1" gives nothing, while "my server" gives the
// sentence because of its space, and an empty name shows as a bare pair of quotes.
std::optional<std::string> checkName(std::string_view name) {
  // A byte of 128 or above is never usable, so counting bytes counts characters here.
  if (!name.empty() && name.size() <= 40 && std::ranges::all_of(name, usableNameChar))
    return std::nullopt;
  std::string out = "\"";
  out += name;
  out += "\" is not a usable name: use 1 to 40 letters, digits, dots, dashes or underscores";
  return out;
}

std::optional<std::string> probeProblem(const Probe &probe) {
  // The label rule is common to both kinds of probe and comes first, so a bad label hides any
  // other problem until it is put right.
  if (auto p = checkName(probeOffer(probe).offerLabel))
    return p;
  if (const auto *s = std::get_if<ProbeServer>(&probe))
    return serverProblem(s->server);
  return programProblem(std::get<ProbeProgram>(probe).program);
}

std::string portUrl(std::string_view host, std::int64_t port, std::string_view path) {
  std::string out = "http://";
  out += host;
  out += ':';
  out += std::to_string(port);
  out += path;
  return out;
}

// The looks own copies of what they need, so observeProbe can move them out and they may outlive
// the probe.
std::vector<Look> probeLooks(const Probe &probe) {
  return std::visit(
      overloaded{
          [](const ProbeServer &p) {
            const ServerProbe &s = p.server;
            // Both kinds of place build their connection here, so the looks of one probe differ in
            // nothing but the url.
            const auto at = [&](std::string url) {
              return Look{LookAtServer{ConnectionSpec{
                  s.serverOffer.offerLabel,
                  ServerEndpoint{s.serverProtocol, std::move(url), s.serverCredential,
                                 s.serverOffer.offerModel, std::nullopt}}}};
            };
            std::vector<Look> looks;
            std::visit(overloaded{
                           [&](const AtUrl &u) { looks.push_back(at(u.url)); },
                           [&](const OnPorts &on) {
                             // The order of the list is the order of trying, and repeats are kept:
                             // a port written twice gives two looks.
                             for (const auto port : on.ports)
                               looks.push_back(at(portUrl(on.host, port, on.path)));
                           },
                       },
                       s.serverPlace);
            return looks;
          },
          [](const ProbeProgram &p) {
            return std::vector<Look>{LookRunning{p.program.programName, p.program.programArgs}};
          },
      },
      probe);
}

// Only the kinds are compared, so the caller has to pass a look that came from this probe. For a
// server the offer is the look's own connection, which means the port that was looked at is the
// one offered.
std::optional<Offered> offerOfLook(const Probe &probe, const Look &look) {
  if (std::holds_alternative<ProbeServer>(probe)) {
    if (const auto *at = std::get_if<LookAtServer>(&look))
      return Offered{OfferServer{at->connection}};
  } else if (const auto *program = std::get_if<ProbeProgram>(&probe)) {
    if (std::holds_alternative<LookRunning>(look))
      return Offered{
          OfferProgram{program->program.programOffer.offerLabel, program->program.programCli}};
  }
  return std::nullopt;
}

// A server's label sits in its connection, where probeLooks put the offer's label, so both kinds
// answer with the label the probe was given. The reference lives as long as the offered value.
const std::string &offeredLabel(const Offered &offered) {
  if (const auto *server = std::get_if<OfferServer>(&offered))
    return server->connection.connLabel;
  return std::get<OfferProgram>(offered).label;
}

Json offerToJson(const Offer &offer) {
  JsonObject obj;
  obj.emplace("label", Json(offer.offerLabel));
  // With no model the key is left out, and parseOffer reads that back as none.
  if (offer.offerModel)
    obj.emplace("model", Json(*offer.offerModel));
  return Json(std::move(obj));
}

Json probeToJson(const Probe &probe) {
  JsonObject obj;
  const auto put = [&](std::string_view key, Json value) {
    obj.insert_or_assign(std::string(key), std::move(value));
  };
  std::visit(overloaded{
                 [&](const ProbeServer &p) {
                   const ServerProbe &s = p.server;
                   put("kind", Json("server"));
                   put("protocol", protocolToJson(s.serverProtocol));
                   // Writes either "url" or "host" with "ports", the same split that readPlace
                   // insists on when the object is read again.
                   std::visit(overloaded{
                                  [&](const AtUrl &at) { put("url", Json(at.url)); },
                                  [&](const OnPorts &on) {
                                    put("host", Json(on.host));
                                    JsonArray ports;
                                    for (const auto port : on.ports)
                                      ports.emplace_back(port);
                                    put("ports", Json(std::move(ports)));
                                    // An absent "path" reads back as the empty string, so leaving
                                    // it out loses nothing.
                                    if (!on.path.empty())
                                      put("path", Json(on.path));
                                  },
                              },
                              s.serverPlace);
                   // Both flags default to false on reading, so only true has to be written.
                   if (s.serverRemote)
                     put("remote", Json(true));
                   if (s.serverInsecure)
                     put("insecure", Json(true));
                   if (s.serverCredential)
                     put("credential", credentialRefToJson(*s.serverCredential));
                   put("check", checkToJson(s.serverCheck));
                   put("offer", offerToJson(s.serverOffer));
                 },
                 [&](const ProbeProgram &p) {
                   const ProgramProbe &g = p.program;
                   put("kind", Json("program"));
                   put("program", Json(g.programName));
                   JsonArray args;
                   for (const auto &arg : g.programArgs)
                     args.emplace_back(arg);
                   // Written even when empty: left out, the list would read back as "--version"
                   // and a probe without arguments would change on its way through JSON.
                   put("args", Json(std::move(args)));
                   put(cliKey, cliToJson(g.programCli));
                   put("check", checkToJson(g.programCheck));
                   put("offer", offerToJson(g.programOffer));
                 },
             },
             probe);
  return Json(std::move(obj));
}

} // namespace llm
