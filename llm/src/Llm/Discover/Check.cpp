#include "Llm/Discover/Check.hpp"

#include "Support/Overloaded.hpp"

namespace llm {

namespace {

Json one(std::string_view key, Json value) {
  JsonObject obj;
  obj.emplace(std::string(key), std::move(value));
  return Json(std::move(obj));
}

Json partsToJson(const std::vector<Check> &parts) {
  JsonArray out;
  out.reserve(parts.size());
  for (const auto &part : parts)
    out.push_back(checkToJson(part));
  return Json(std::move(out));
}

} // namespace

Json checkToJson(const Check &check) {
  return std::visit(
      overloaded{
          [](const Status &c) { return one("status", Json(c.status)); },
          [](const ListsModels &) { return Json("lists-models"); },
          [](const ModelsInclude &c) { return one("models-include", Json(c.model)); },
          [](const ExitIs &c) { return one("exit-is", Json(c.code)); },
          [](const StdoutContains &c) { return one("stdout-contains", Json(c.text)); },
          [](const Resolves &) { return Json("resolves"); },
          [](const AllOf &c) { return one("all", partsToJson(c.parts)); },
          [](const AnyOf &c) { return one("any", partsToJson(c.parts)); },
          [](const Not &c) { return one("not", checkToJson(*c.inner)); },
          [](const Named &c) { return one("check", Json(c.name)); },
      },
      check.alternative);
}

Json checksToJson(const CheckMap &checks) {
  JsonObject obj;
  for (const auto &[name, check] : checks)
    obj.emplace(name, checkToJson(check));
  return Json(std::move(obj));
}

} // namespace llm
