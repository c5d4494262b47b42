/*
 * Turns a posted form into an edit, and picks what the page shows next. Fields become pairs,
 * formFieldText looks a name up among them, readScopeForm gathers the texts, and powersFromForm
 * makes powers of them for editCommand. Once the edit has been run, formAfterEdit uses the same
 * pairs and the outcome to choose the form to show. rightsFromQuery and configFromDump prepare the
 * page's other inputs and fall back to no rights or to a sentence when theirs cannot be read.
 */
#include "Gateway/Settings/Form.hpp"

#include "Gateway/Config/Read.hpp"
#include "Json.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8.hpp"
#include "Json/Read.hpp"

namespace gateway::settings {

std::pair<std::string, std::string> fieldWithValue(std::string name,
                                                   std::optional<std::string> value) {
  // A field without "=" and one with an empty value become the same pair, so later steps cannot
  // tell them apart.
  return {std::move(name), std::move(value).value_or(std::string())};
}

FormPairs formPairs(const std::vector<form::FormField> &fields) {
  FormPairs pairs;
  pairs.reserve(fields.size());
  for (const auto &field : fields)
    pairs.push_back(fieldWithValue(field.name, field.value));
  return pairs;
}

namespace {

// The raw bytes of the first pair with the name.
const std::string *firstValue(const FormPairs &pairs, std::string_view name) {
  // Bound by reference because the address of the value is returned: it points into the caller's
  // pairs and holds as long as they stay unchanged.
  for (const auto &[n, v] : pairs)
    if (n == name)
      return &v;
  return nullptr;
}

} // namespace

std::string formFieldText(const FormPairs &pairs, std::string_view name) {
  const std::string *value = firstValue(pairs, name);
  return value ? llm::utf8::sanitize(*value) : std::string();
}

ToolTexts readFormRights(const FormPairs &pairs) {
  ToolTexts rights;
  // A tool that is not given still gets a row here, unlike in scopeToolTexts, so places typed
  // beside "not given" survive when the form is shown again.
  for (llm::CliTool tool : llm::allTools)
    rights.emplace(tool, ToolFormText{givenFromWord(formFieldText(pairs, givenFieldName(tool))),
                                      formFieldText(pairs, placesFieldName(tool))});
  return rights;
}

ScopeFormText readScopeForm(const FormPairs &pairs) {
  return {formFieldText(pairs, nameFieldName), formFieldText(pairs, policyFieldName),
          readFormRights(pairs)};
}

std::vector<std::string> placeLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // The clamp to the size serves a last line without a line feed; npos + 1 would wrap to 0 and
    // restart the loop. For "a\n\n b" the cuts are 0 to 1 ("a"), 2 to 2 (blank, dropped) and 3 to
    // 5 ("b" after trimming); start is then 6 and the loop ends.
    const auto end = std::min(text.find('\n', start), text.size());
    if (auto line = llm::trim(text.substr(start, end - start)); !line.empty())
      lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> nonBlank(std::string_view text) {
  const auto kept = llm::trim(text);
  if (kept.empty())
    return std::nullopt;
  return std::string(kept);
}

std::expected<std::vector<llm::Power>, std::string> powersFromForm(const ToolTexts &rights) {
  std::vector<llm::Power> powers;
  for (const auto &[tool, row] : rights) {
    switch (row.tftGiven) {
    case Given::NotGiven:
      break;
    case Given::GivenAnywhere: {
      // No list at all stands for anywhere; places left in the row's text are ignored.
      auto power = llm::powerFromTool(tool, std::nullopt);
      if (!power)
        return std::unexpected(std::move(power.error()));
      powers.push_back(std::move(*power));
      break;
    }
    case Given::GivenIn: {
      // Asked here, not of the power reader, so that the page's own sentence shows.
      if (!takesPlaces(tool))
        return std::unexpected(std::string(llm::toolWord(tool)) + std::string(takesNoPlacesText));
      // A blank places text is passed on as an empty list, not as nullopt, which would ask for the
      // tool anywhere.
      auto power = llm::powerFromTool(tool, placeLines(row.tftPlaces));
      if (!power)
        return std::unexpected(std::move(power.error()));
      powers.push_back(std::move(*power));
      break;
    }
    }
  }
  return powers;
}

std::expected<SettingsEdit, std::string> editCommand(const FormPairs &pairs) {
  const std::string action = formFieldText(pairs, actionFieldName);
  if (action == setAction) {
    const ScopeFormText form = readScopeForm(pairs);
    auto rights = powersFromForm(form.sftTools);
    if (!rights)
      return std::unexpected(std::move(rights.error()));
    // The name keeps its white space while the policy is trimmed, and a blank policy, such as the
    // "(none)" option posts, becomes no policy.
    return SetScopeEdit{form.sftName, std::move(*rights), nonBlank(form.sftPolicy)};
  }
  if (action == removeAction)
    return RemoveScopeEdit{formFieldText(pairs, nameFieldName)};
  if (action == revokeAction)
    return RevokeEdit{formFieldText(pairs, siteFieldName), control::Lasting::Persisted};
  if (action == blockAction)
    return BlockEdit{formFieldText(pairs, siteFieldName), control::Lasting::Persisted};
  return std::unexpected(std::string(notThisPageText));
}

ScopeFormText formAfterEdit(const FormPairs &pairs, const Outcome &outcome) {
  if (std::holds_alternative<Reply>(outcome))
    return blankScopeForm;
  // The bytes as posted: a "set" spelled with a replacement character is no "set".
  const std::string *action = firstValue(pairs, actionFieldName);
  if (!action || *action != setAction)
    return blankScopeForm;
  return readScopeForm(pairs);
}

ToolTexts rightsFromQuery(const std::vector<form::FormField> &query) {
  for (const auto &field : query) {
    // The first parameter of this name settles the result: with "rights&rights=[]" the bare one
    // yields no rights and the second is not looked at.
    if (field.name != rightsQueryName)
      continue;
    if (!field.value)
      return {};
    if (auto powers = rightsQueryReader(*field.value))
      return scopeToolTexts(*powers);
    return {};
  }
  return {};
}

PageConfig configFromDump(const Outcome &dump) {
  // The refusal text becomes the string side of PageConfig, which renderSettingsPage prints as a
  // paragraph in place of the scope and site forms.
  if (const auto *failure = std::get_if<Refusal>(&dump))
    return failure->refusalText;
  const auto &text = std::get<Reply>(dump).replyText;
  auto json = llm::parseJson(text);
  if (!json)
    return std::string(configUnreadableText);
  auto config = parseConfig(llm::JsonCursor(*json));
  if (!config)
    return std::string(configUnreadableText);
  return std::move(*config);
}

} // namespace gateway::settings
