/*
 * Refuses JSON objects that hold keys outside an allowed list, and words the refusal so that it
 * names both the strays and the accepted keys. onlyKeysProblem makes the sentence from a plain
 * object; the onlyKeys overloads run it on a cursor and attach the cursor's place to the failure.
 */
#include "Llm/Json.hpp"

#include <algorithm>

namespace llm {

std::optional<std::string> onlyKeysProblem(std::string_view label,
                                           std::span<const std::string_view> allowed,
                                           const JsonObject &object) {
  // These views point at the object's own keys, so nothing is copied until the message is built.
  std::vector<std::string_view> refused;
  for (const auto &member : object)
    if (std::find(allowed.begin(), allowed.end(), member.first) == allowed.end())
      refused.push_back(member.first);
  if (refused.empty())
    return std::nullopt;
  // The map already holds its keys in byte order, which is code-point order.
  std::string out(label);
  out += " has no ";
  // For label "server", allowed url and model, and an object with url, zip and key, the text
  // reads: server has no, then key and zip quoted, then "; it has url model".
  for (std::size_t i = 0; i < refused.size(); ++i) {
    if (i > 0)
      out.push_back(' ');
    out += quotedText(refused[i]);
  }
  out += "; it has ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0)
      out.push_back(' ');
    out += allowed[i];
  }
  return out;
}

JsonResult<void> onlyKeys(std::string_view label, std::span<const std::string_view> allowed,
                          const JsonCursor &object) {
  const auto *members = object.json().asObject();
  if (!members)
    return {};
  if (auto problem = onlyKeysProblem(label, allowed, *members))
    return std::unexpected(object.fail(std::move(*problem)));
  return {};
}

JsonResult<void> onlyKeys(std::string_view label, std::initializer_list<std::string_view> allowed,
                          const JsonCursor &object) {
  // The span borrows the list's backing array, which lasts until the caller's full expression
  // ends; the check is finished by then and keeps no view of it.
  return onlyKeys(label, std::span<const std::string_view>(allowed.begin(), allowed.size()),
                  object);
}

} // namespace llm
