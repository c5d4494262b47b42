#include "Llm/Discover/Probe.hpp"

#include "Support/Overloaded.hpp"

namespace llm {

std::string portUrl(std::string_view host, std::int64_t port, std::string_view path) {
  std::string out = "http://";
  out += host;
  out += ':';
  out += std::to_string(port);
  out += path;
  return out;
}

std::vector<Look> probeLooks(const Probe &probe) {
  return std::visit(
      overloaded{
          [](const ProbeServer &p) {
            const ServerProbe &s = p.server;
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

Json offerToJson(const Offer &offer) {
  JsonObject obj;
  obj.emplace("label", Json(offer.offerLabel));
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
                   std::visit(overloaded{
                                  [&](const AtUrl &at) { put("url", Json(at.url)); },
                                  [&](const OnPorts &on) {
                                    put("host", Json(on.host));
                                    JsonArray ports;
                                    for (const auto port : on.ports)
                                      ports.emplace_back(port);
                                    put("ports", Json(std::move(ports)));
                                    if (!on.path.empty())
                                      put("path", Json(on.path));
                                  },
                              },
                              s.serverPlace);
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
