#pragma once

// The settings page's document and its pieces: the scope forms with their right rows, the
// list of configured scopes, the site entries, the read-only scope summary of a locked
// configuration, and the frame with its head. Everything is a pure function of its inputs,
// written through the one HTML writer.
//
// Other names of the same steps: `siteEntries` is also siteForms, `namesExistingScope`
// formNamesScope, `textParagraph` errorParagraph, `scopeSummaryText` scopeLines (joined),
// `settingsTitle` settingsPageTitle, `pageFormAttributes` postMethodAttribute followed by the
// action.

#include "Gateway/Config/Shape.hpp"
#include "Gateway/Html.hpp"
#include "Gateway/Person.hpp"
#include "Gateway/Settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway::settings {

// ---- Constants --------------------------------------------------------------------------

inline constexpr std::string_view settingsTitle = person::settingsPageTitle;

// The page's style sheet (295 bytes), written unescaped.
inline constexpr html::Literal settingsStyle =
    ":root{color-scheme:light dark}body{font:16px system-ui,sans-serif;max-width:48em;"
    "margin:2em auto;padding:0 1em}"
    "pre,textarea{font:14px ui-monospace,monospace}pre{white-space:pre-wrap;"
    "overflow-wrap:anywhere}textarea{width:100%;box-sizing:border-box}fieldset{margin:1em 0}"
    "button,input{font:inherit}";

// ---- What the page is given -------------------------------------------------------------

// The outcome of the change a request submitted.
struct Refusal {
  std::string refusalText;
  bool operator==(const Refusal &) const = default;
};
struct Reply {
  std::string replyText;
  bool operator==(const Reply &) const = default;
};
using Outcome = std::variant<Refusal, Reply>;

// The configuration the page shows, or the text that says why it was not obtained.
using PageConfig = std::variant<std::string, Config>;

// ---- Pieces -----------------------------------------------------------------------------

// method "post", then action "/settings/" + token: every form of the page carries them.
html::Attributes pageFormAttributes(std::string_view token);

// The policy names every scope form offers: the keys of the policies, in ascending order.
std::vector<std::string> policyNames(const PolicyMap &policies);

// A paragraph holding one text.
void textParagraph(html::Writer &out, std::string_view text);

// One scope's form: name, policy, the help texts, the four right rows, Save and Remove.
void scopeForm(html::Writer &out, const html::Attributes &formAttributes,
               const std::vector<std::string> &policyNames, const ScopeFormText &form);
void nameInput(html::Writer &out, const ScopeFormText &form);
// "(none)", the names in order, and the form's policy last when the names lack it.
void policySelect(html::Writer &out, const std::vector<std::string> &policyNames,
                  const ScopeFormText &form);
void policyOption(html::Writer &out, const ScopeFormText &form, std::string_view value);
void saveButton(html::Writer &out);
void removeButton(html::Writer &out);

// The four right rows, Read, Write, Run, Web, whatever the map holds.
void rightRows(html::Writer &out, const ToolTexts &tools);
// One right's row.
void rightRow(html::Writer &out, const ToolTexts &tools, llm::CliTool tool);
void givenOption(html::Writer &out, Given current, bool placesTaken, Given option);

// The configured scopes' forms in ascending order of name; the scope named like the given
// form shows the given form in place of its own contents.
void scopeForms(html::Writer &out, const html::Attributes &formAttributes,
                const std::vector<std::string> &policyNames, const ScopeFormText &given,
                const ScopeMap &scopes);
ScopeFormText configuredFormText(const ScopeName &name, const Scope &scope);
// Whether a configured scope has exactly the form's name.
bool namesExistingScope(const ScopeFormText &form, const ScopeMap &scopes);

// One form per site, in the configuration's order: the origin, a hidden "site" field, Revoke
// and Block.
void siteEntries(html::Writer &out, const html::Attributes &formAttributes,
                 const std::vector<Site> &sites);
void siteEntry(html::Writer &out, const html::Attributes &formAttributes, const Site &site);

// "name: Read in /a, ~/b; Web" (or "name: nothing"), one line each in ascending order of
// name, every line ended by a line feed.
std::string scopeSummaryText(const ScopeMap &scopes);
std::string scopeSummaryLine(const ScopeName &name, const Scope &scope);

// The head (charset, title, style) and the body's first heading.
void pageHead(html::Writer &out);
void pageHeading(html::Writer &out);

// ---- The document -----------------------------------------------------------------------

// The whole page: the frame, the outcome, the scopes and sites (or the reason the
// configuration is missing, or the locked view), and "Who may do what" with the permissions
// text. `form` is shown exactly once: in the form of the scope it names, else as the new
// scope's form.
std::string renderSettingsPage(std::string_view token, const ScopeFormText &form,
                               const std::optional<Outcome> &outcome, const PageConfig &config,
                               std::string_view permissions);

} // namespace gateway::settings
