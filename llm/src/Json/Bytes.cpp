#include "Json/Bytes.hpp"

namespace llm {

namespace {

// Whether containers nest in the value more than `levels` deep.
bool nestsDeeperThan(const Json &value, std::size_t levels) {
  if (const JsonArray *items = value.asArray()) {
    if (levels == 0)
      return true;
    for (const Json &item : *items)
      if (nestsDeeperThan(item, levels - 1))
        return true;
  } else if (const JsonObject *members = value.asObject()) {
    if (levels == 0)
      return true;
    for (const auto &[key, member] : *members)
      if (nestsDeeperThan(member, levels - 1))
        return true;
  }
  return false;
}

} // namespace

bool JsonBytes::string(std::string_view &text) {
  if (!take('"'))
    return false;
  const auto read = scanJsonString(rest(), text);
  if (!read)
    return false;
  p_ += *read;
  return true;
}

bool JsonBytes::checkedString(std::string_view &body, bool &escaped) {
  if (!take('"'))
    return false;
  const auto read = checkJsonString(rest(), escaped);
  if (!read)
    return false;
  body = std::string_view(p_, *read - 1);
  p_ += *read;
  return true;
}

bool JsonBytes::value(Json &out, std::size_t levels) {
  std::string_view after;
  auto parsed = parseJsonPrefix(rest(), &after);
  if (!parsed)
    return false;
  // A value that nests n levels holds at least 2n bytes, so only a long one can go too deep.
  const auto read = static_cast<std::size_t>(end_ - p_) - after.size();
  if (read > levels && nestsDeeperThan(*parsed, levels))
    return false;
  out = std::move(*parsed);
  p_ = end_ - after.size();
  return true;
}

} // namespace llm
