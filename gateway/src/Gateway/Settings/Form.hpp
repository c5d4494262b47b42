#pragma once

// Reading what the settings page's forms post: the form pairs, the one field rule, the scope
// form with its rights, the places of a right, the powers a scope form gives, and the edit a
// post asks for. Everything is pure: the edit is a value that names the change, and running
// it is the caller's.
//
// Other names of the same steps: `fieldWithValue` is also postedPair; `formFieldText`
// formField; `readScopeForm` postedScopeForm and scopeFormFromPost; `powersFromForm` is
// formPowers followed by joinPowers, and with `placeLines` does what rightPowers does for one
// right; `editCommand` is the choice of the action; `rightsFromQuery` also
// pageScopeFormOfQuery's rights.

#include "Gateway/Control.hpp"
#include "Gateway/Form.hpp"
#include "Gateway/Settings.hpp"
#include "Gateway/Settings/Page.hpp"
#include "Llm/Profile.hpp"
#include "Support/Show.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gateway::settings {

// A posted form's fields, every one with a value, in the order of the body. Names repeat.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The field with its value, or with the empty value when it was written without "=".
std::pair<std::string, std::string> fieldWithValue(std::string name,
                                                   std::optional<std::string> value);
// `fieldWithValue` of every field, in order.
FormPairs formPairs(const std::vector<form::FormField> &fields);

// The value of the first pair with exactly this name, read as UTF-8 with one U+FFFD for each
// byte at which no well-formed sequence begins; empty when no pair has the name. Not trimmed.
std::string formFieldText(const FormPairs &pairs, std::string_view name);

// The four rights' choices and places texts, whatever the pairs hold: a missing choice or
// one that is no form word is NotGiven, a missing places text empty.
ToolTexts readFormRights(const FormPairs &pairs);

// The name, the policy (both as typed) and the four rights.
ScopeFormText readScopeForm(const FormPairs &pairs);

// A places text as its places: cut at every line feed only, each line trimmed of white
// space, blank lines dropped. Carriage returns at line ends go with the trimming.
std::vector<std::string> placeLines(std::string_view text);

// The text without white space at its ends; nothing when nothing is left.
std::optional<std::string> nonBlank(std::string_view text);

// The powers a scope form's rights give, in the order of the rights, or the refusal of the
// first right that cannot be given as the form asks.
[[nodiscard]] std::expected<std::vector<llm::Power>, std::string>
powersFromForm(const ToolTexts &rights);

// ---- Edits ------------------------------------------------------------------------------
// What one post asks for, as the command line would have it: set a scope, remove a scope,
// revoke or block a site. The page's revocations and blocks are always saved.

struct SetScopeEdit {
  std::string name; // as typed
  std::vector<llm::Power> rights;
  std::optional<std::string> policy; // trimmed; none when blank
  bool operator==(const SetScopeEdit &) const = default;
};
MV_SHOW_CONSTRUCTOR(SetScopeEdit, (name, rights, policy))
struct RemoveScopeEdit {
  std::string name;
  bool operator==(const RemoveScopeEdit &) const = default;
};
MV_SHOW_CONSTRUCTOR(RemoveScopeEdit, (name))
struct RevokeEdit {
  std::string site;
  control::Lasting lasting = control::Lasting::Persisted;
  bool operator==(const RevokeEdit &) const = default;
};
MV_SHOW_CONSTRUCTOR(RevokeEdit, (site, lasting))
struct BlockEdit {
  std::string site;
  control::Lasting lasting = control::Lasting::Persisted;
  bool operator==(const BlockEdit &) const = default;
};
MV_SHOW_CONSTRUCTOR(BlockEdit, (site, lasting))
using SettingsEdit = std::variant<SetScopeEdit, RemoveScopeEdit, RevokeEdit, BlockEdit>;

// The edit named by the first "do", or the sentence that refuses the post: an action that is
// none of the four words exactly, or a "set" whose rights do not give powers.
[[nodiscard]] std::expected<SettingsEdit, std::string> editCommand(const FormPairs &pairs);

// The scope form the page shows after a post: the posted one again when a "set" failed (the
// first "do" is exactly the bytes "set"), so that the person can mend it; else the blank one.
ScopeFormText formAfterEdit(const FormPairs &pairs, const Outcome &outcome);

// ---- What the page shows ------------------------------------------------------------------

// The new scope's rights from the page address's query: the first "rights", when it has a
// value that `rightsQueryReader` reads; no rights otherwise, without a word.
ToolTexts rightsFromQuery(const std::vector<form::FormField> &query);

// The configuration the page shows from the outcome of `dump`: the runner's failure text as
// it is, `configUnreadableText` for a text that is not one configuration value, else the
// configuration read (not checked as a whole).
PageConfig configFromDump(const Outcome &dump);

} // namespace gateway::settings
