/*
 * Writes the settings page as one HTML document. renderSettingsPage sends every part through a
 * single Writer, so the order of calls is the order on the page: heading, last outcome,
 * configuration, permissions. An unlocked configuration gives a form for each scope, one for a new
 * scope and one for each site, all posting to the same address; a locked one gives a plain summary
 * of the scopes. The form text passed in appears in one place, either over the configured scope of
 * the same name or as the new scope. Field names and button values must match what editCommand
 * reads.
 */
#include "Gateway/Settings/Page.hpp"

#include "Gateway/Person/Page.hpp"
#include "Support/Overloaded.hpp"

namespace gateway::settings {

// Pins the length of the style sheet: an edit that changes it stops the build until this number is
// changed too.
static_assert(settingsStyle.size() == 295);
// The prefix is tested first so that substr is not asked to start past the end of a shorter title.
static_assert(settingsTitle.starts_with(person::gatewayTitle) &&
              settingsTitle.substr(person::gatewayTitle.size()) == " settings");

using html::Writer;

// ---- Scope form -------------------------------------------------------------------------

html::Attributes pageFormAttributes(std::string_view token) {
  // Spells out the path that pageAddress builds from settingsPathWord; changing one without the
  // other would send posts to a different path from the one the page is opened at.
  std::string action = "/settings/";
  action += token;
  return {{"method", "post"}, {"action", std::move(action)}};
}

std::vector<std::string> policyNames(const PolicyMap &policies) {
  std::vector<std::string> names;
  names.reserve(policies.size());
  for (const auto &entry : policies)
    names.push_back(entry.first);
  return names;
}

void textParagraph(Writer &out, std::string_view text) { out.textElement("p", text); }

void nameInput(Writer &out, const ScopeFormText &form) {
  // An input is a void element in HTML, so it is opened without a matching close; the same goes
  // for the hidden input and the meta tag below.
  out.open("input", {{"name", "name"}, {"value", form.sftName}});
}

void policyOption(Writer &out, const ScopeFormText &form, std::string_view value) {
  if (value == form.sftPolicy)
    out.open("option", {{"value", value}, {"selected", "selected"}});
  else
    out.open("option", {{"value", value}});
  // The value is also the label, except that the empty one would show as a blank line and is
  // labelled "(none)".
  out.text(value.empty() ? std::string_view("(none)") : value);
  out.close("option");
}

void policySelect(Writer &out, const std::vector<std::string> &policyNames,
                  const ScopeFormText &form) {
  out.element("select", {{"name", "policy"}}, [&] {
    policyOption(out, form, "");
    bool listed = false;
    for (const auto &name : policyNames) {
      policyOption(out, form, name);
      listed = listed || name == form.sftPolicy;
    }
    // A policy the configuration does not list still gets an option, at the end. With names a and
    // b and the form holding c, the options are (none), a, b and c, with c selected; without it a
    // browser would fall back to (none) and the next save would drop the policy unnoticed.
    if (!form.sftPolicy.empty() && !listed)
      policyOption(out, form, form.sftPolicy);
  });
}

void saveButton(Writer &out) {
  // A browser posts the name and value of the pressed button alone, so one form can hold several
  // buttons named "do" and editCommand learns which was used.
  out.element("button", {{"name", "do"}, {"value", "set"}}, [&] { out.text("Save"); });
}

void removeButton(Writer &out) {
  out.element("button", {{"name", "do"}, {"value", "remove"}}, [&] { out.text("Remove"); });
}

void scopeForm(Writer &out, const html::Attributes &formAttributes,
               const std::vector<std::string> &policyNames, const ScopeFormText &form) {
  // Both buttons share the form with the name box, so Remove acts on the name in the box at that
  // moment, even if it was changed from the scope the form was filled with. The other fields are
  // posted too, but a removal does not read them.
  out.element("form", formAttributes, [&] {
    out.element("fieldset", [&] {
      out.element("label", [&] {
        out.text("Name ");
        nameInput(out, form);
      });
      out.text(" ");
      out.element("label", [&] {
        out.text("Policy ");
        policySelect(out, policyNames, form);
      });
      out.text(" ");
      out.textElement("small", "what screens it: one of the configuration's policies, which a "
                               "scope that gives rights must name");
      out.element("p", [&] {
        out.element("small", [&] {
          out.text("Rights. Places, one a line, as ");
          out.textElement("code", "workdir");
          out.text(", ");
          out.textElement("code", "~/notes");
          out.text(" or ");
          out.textElement("code", "/etc");
          out.text(".");
        });
      });
      rightRows(out, form.sftTools);
      out.element("p", [&] {
        saveButton(out);
        out.text(" ");
        removeButton(out);
      });
    });
  });
}

// ---- Right rows -------------------------------------------------------------------------

namespace {

std::string_view optionText(Given option, bool placesTaken) {
  switch (option) {
  case Given::NotGiven:
    return "not given";
  case Given::GivenIn:
    return "only in these places";
  case Given::GivenAnywhere:
    // For a tool that takes no places there is nothing to contrast "anywhere" with, so the choice
    // reads simply "given"; the posted word stays "anywhere".
    return placesTaken ? "anywhere" : "given";
  }
  return "not given";
}

} // namespace

void givenOption(Writer &out, Given current, bool placesTaken, Given option) {
  if (option == current)
    out.open("option", {{"value", givenWord(option)}, {"selected", "selected"}});
  else
    out.open("option", {{"value", givenWord(option)}});
  out.text(optionText(option, placesTaken));
  out.close("option");
}

void rightRow(Writer &out, const ToolTexts &tools, llm::CliTool tool) {
  const auto found = tools.find(tool);
  // Both sides are const objects that outlive the call, so the reference binds without a copy.
  const ToolFormText &row = found == tools.end() ? toolNotGiven : found->second;
  const bool placesTaken = takesPlaces(tool);
  out.element("p", [&] {
    out.element("label", [&] {
      out.text(llm::toolWord(tool));
      out.text(" ");
      out.element("select", {{"name", givenFieldName(tool)}}, [&] {
        // Tools without places are not offered the choice that powersFromForm would refuse. If
        // such a row nevertheless holds GivenIn, no option is marked selected and a browser shows
        // the first, "not given".
        for (Given option : allGivens)
          if (placesTaken || option != Given::GivenIn)
            givenOption(out, row.tftGiven, placesTaken, option);
      });
    });
    // The box is written whatever the choice is, so places already typed stay on the page and are
    // posted again even while the right is not given or given anywhere.
    if (placesTaken) {
      out.text(" ");
      out.element("label", [&] {
        out.text("places ");
        out.element("textarea", {{"name", placesFieldName(tool)}, {"rows", "2"}}, [&] {
          // The parser drops one line break right after the tag: a text that
          // begins with one keeps it only behind another.
          if (row.tftPlaces.starts_with('\n') || row.tftPlaces.starts_with('\r'))
            out.text("\n");
          out.text(row.tftPlaces);
        });
      });
    }
  });
}

void rightRows(Writer &out, const ToolTexts &tools) {
  for (llm::CliTool tool : llm::allTools)
    rightRow(out, tools, tool);
}

// ---- Scope form list --------------------------------------------------------------------

ScopeFormText configuredFormText(const ScopeName &name, const Scope &scope) {
  // A scope without a policy gets the empty text, which policySelect shows as "(none)".
  return {name.text, scope.scopePolicy.value_or(""), scopeToolTexts(scope.scopeRights)};
}

bool namesExistingScope(const ScopeFormText &form, const ScopeMap &scopes) {
  // Must agree with the name comparison in scopeForms: openBlock relies on the two to show the
  // given form once, neither repeated nor lost.
  return scopes.contains(ScopeName{form.sftName});
}

void scopeForms(Writer &out, const html::Attributes &formAttributes,
                const std::vector<std::string> &policyNames, const ScopeFormText &given,
                const ScopeMap &scopes) {
  for (const auto &[name, scope] : scopes) {
    // The given form replaces the configured contents of its scope, so what a person typed before
    // a failed save is still there to correct. With scopes a and b and a given form named b, a is
    // filled from the configuration and b from the given form.
    if (name.text == given.sftName)
      scopeForm(out, formAttributes, policyNames, given);
    else
      scopeForm(out, formAttributes, policyNames, configuredFormText(name, scope));
  }
}

// ---- Site entries -----------------------------------------------------------------------

void siteEntry(Writer &out, const html::Attributes &formAttributes, const Site &site) {
  const std::string &origin = site.siteOrigin.text();
  out.element("form", formAttributes, [&] {
    out.textElement("p", origin);
    // The origin in the paragraph is not posted; this hidden field is what carries it to
    // editCommand, which reads it for both buttons.
    out.open("input", {{"type", "hidden"}, {"name", "site"}, {"value", origin}});
    out.text(" ");
    out.element("button", {{"name", "do"}, {"value", "revoke"}}, [&] { out.text("Revoke"); });
    out.text(" ");
    out.element("button", {{"name", "do"}, {"value", "block"}}, [&] { out.text("Block"); });
  });
}

void siteEntries(Writer &out, const html::Attributes &formAttributes,
                 const std::vector<Site> &sites) {
  for (const auto &site : sites)
    siteEntry(out, formAttributes, site);
}

// ---- Scope summary ----------------------------------------------------------------------

std::string scopeSummaryLine(const ScopeName &name, const Scope &scope) {
  std::string line = name.text;
  line += ": ";
  if (scope.scopeRights.empty())
    line += "nothing";
  // The separator goes before each power but the first, so two powers read "name: first; second"
  // and a scope without rights reads "name: nothing".
  for (std::size_t i = 0; i < scope.scopeRights.size(); ++i) {
    if (i > 0)
      line += "; ";
    line += llm::powerText(scope.scopeRights[i]);
  }
  return line;
}

std::string scopeSummaryText(const ScopeMap &scopes) {
  std::string text;
  for (const auto &[name, scope] : scopes) {
    text += scopeSummaryLine(name, scope);
    text += '\n';
  }
  return text;
}

// ---- Head -------------------------------------------------------------------------------

void pageHead(Writer &out) {
  out.element("head", [&] {
    out.open("meta", {{"charset", "utf-8"}});
    out.textElement("title", settingsTitle);
    out.open("style");
    // HTML parsers decode no character references inside a style element, so the sheet goes out
    // raw rather than through text. It must therefore not contain a closing style tag.
    out.raw(settingsStyle);
    out.close("style");
  });
}

void pageHeading(Writer &out) { out.textElement("h1", settingsTitle); }

// ---- The document -----------------------------------------------------------------------

namespace {

void outcomeBlock(Writer &out, const std::optional<Outcome> &outcome) {
  if (!outcome)
    return;
  // The visit has to handle each alternative of Outcome, so adding one stops the build here until
  // it has its own block.
  std::visit(llm::overloaded{
                 [&](const Refusal &refusal) {
                   out.element("p", [&] { out.textElement("strong", "Refused:"); });
                   out.textElement("pre", refusal.refusalText);
                 },
                 [&](const Reply &reply) { out.textElement("pre", reply.replyText); },
             },
             *outcome);
}

void lockedBlock(Writer &out, const Config &config) {
  out.element("p", [&] {
    out.textElement("strong", "This gateway's configuration is locked.");
    out.text(" Scopes and sites cannot be changed from here: edit the file, or take ");
    out.textElement("code", "\"locked\"");
    out.text(" out of it, and have the gateway read it again.");
  });
  out.textElement("h2", "Scopes");
  // Only the scopes are summarised; a locked page does not list the sites. The preformatted block
  // keeps one scope to a line.
  out.textElement("pre", scopeSummaryText(config.cfgScopes));
}

void openBlock(Writer &out, std::string_view token, const ScopeFormText &form,
               const Config &config) {
  // One action serves the scope and site forms alike; the posted "do" and the name or site beside
  // it tell them apart.
  const html::Attributes formAttributes = pageFormAttributes(token);
  const std::vector<std::string> names = policyNames(config.cfgPolicies);
  out.textElement("h2", "Scopes");
  scopeForms(out, formAttributes, names, form, config.cfgScopes);
  out.textElement("h3", "A new scope");
  // A form whose name is configured was already shown in the list above, so the new scope starts
  // blank. Any other form, such as one refused for a name not yet configured or one filled from
  // the query, appears here.
  scopeForm(out, formAttributes, names,
            namesExistingScope(form, config.cfgScopes) ? blankScopeForm : form);
  out.textElement("h2", "Sites");
  siteEntries(out, formAttributes, config.cfgSites);
}

} // namespace

std::string renderSettingsPage(std::string_view token, const ScopeFormText &form,
                               const std::optional<Outcome> &outcome, const PageConfig &config,
                               std::string_view permissions) {
  Writer out;
  out.doctype();
  out.element("html", {{"lang", "en"}}, [&] {
    pageHead(out);
    out.element("body", [&] {
      pageHeading(out);
      outcomeBlock(out, outcome);
      // A string means the configuration could not be had, and its reason stands where the forms
      // would be. The permissions below are written in either case, since they arrive as a
      // separate text.
      std::visit(llm::overloaded{
                     [&](const std::string &reason) { textParagraph(out, reason); },
                     [&](const Config &c) {
                       if (c.cfgLocked)
                         lockedBlock(out, c);
                       else
                         openBlock(out, token, form, c);
                     },
                 },
                 config);
      out.textElement("h2", "Who may do what");
      out.textElement("pre", permissions);
    });
  });
  return out.take();
}

} // namespace gateway::settings
