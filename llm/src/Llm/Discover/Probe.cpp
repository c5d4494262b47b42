#include "Llm/Discover/Probe.hpp"

#include "Support/Overloaded.hpp"

namespace llm {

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
