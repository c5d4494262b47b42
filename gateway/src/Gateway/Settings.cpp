/*
 * Supplies the words, field names and address the settings page is built from, and turns lists of
 * powers into the rows its scope forms show. scopeToolTexts asks for the reach tool by tool and
 * has placesText write the places found. Powers also travel through the address: pageAddressFor
 * writes them into the query as percent-encoded JSON, and rightsQueryReader parses such a value
 * once it has been decoded. Nothing here keeps state between calls.
 */
#include "Gateway/Settings.hpp"

#include "Json.hpp"
#include "Llm/Bridge.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <variant>

namespace gateway::settings {

std::string_view givenWord(Given given) {
  switch (given) {
  case Given::NotGiven:
    return "no";
  case Given::GivenIn:
    return "in";
  case Given::GivenAnywhere:
    return "anywhere";
  }
  // Reached when the value is none of the three enumerators, as after a cast from a number; it
  // then reads as not given, the choice that grants nothing.
  return "no";
}

Given givenFromWord(std::string_view word) {
  // Searching with givenWord keeps both directions on one set of words: a word changed there is
  // read back here without a second edit.
  for (Given g : allGivens)
    if (givenWord(g) == word)
      return g;
  return Given::NotGiven;
}

void showsPrec(std::string &out, int d, const ScopeFormText &form) {
  if (d >= llm::argPrec)
    out += '(';
  out += "ScopeFormText {sftName = ";
  llm::showsPrec(out, 0, form.sftName);
  out += ", sftPolicy = ";
  llm::showsPrec(out, 0, form.sftPolicy);
  out += ", sftTools = fromList [";
  bool first = true;
  for (const auto &[tool, row] : form.sftTools) {
    if (!first)
      out += ',';
    first = false;
    out += '(';
    llm::showsPrec(out, 0, tool);
    out += ',';
    llm::showsPrec(out, 0, row);
    out += ')';
  }
  out += "]}";
  if (d >= llm::argPrec)
    out += ')';
}

void PrintTo(const ScopeFormText &form, std::ostream *os) {
  std::string text;
  showsPrec(text, 0, form);
  llm::printShown(os, text);
}

bool takesPlaces(llm::CliTool tool) {
  return tool == llm::CliTool::ReadFiles || tool == llm::CliTool::WriteFiles;
}

std::string placesText(const std::vector<llm::Path> &places) {
  std::string text;
  for (const auto &place : places) {
    text += llm::placeText(place);
    text += '\n';
  }
  return text;
}

ToolTexts scopeToolTexts(const std::vector<llm::Power> &powers) {
  ToolTexts rows;
  for (llm::CliTool tool : llm::allTools) {
    const llm::Reach reach = llm::reachOf({tool}, powers);
    // A tool given anywhere gets the shared row with an empty places text. Otherwise std::get
    // expects Within and would throw on a third alternative of the reach.
    if (std::holds_alternative<llm::Anywhere>(reach)) {
      rows.emplace(tool, toolGivenAnywhere);
    } else if (const auto &places = std::get<llm::Within>(reach).withinPlaces; !places.empty()) {
      rows.emplace(tool, ToolFormText{Given::GivenIn, placesText(places)});
    }
  }
  return rows;
}

std::string givenFieldName(llm::CliTool tool) {
  std::string name(givenFieldPrefix);
  name += llm::toolWord(tool);
  return name;
}

std::string placesFieldName(llm::CliTool tool) {
  std::string name(placesFieldPrefix);
  name += llm::toolWord(tool);
  return name;
}

std::optional<std::vector<llm::Power>> rightsQueryReader(std::string_view value) {
  auto json = llm::parseJson(value);
  if (!json)
    return std::nullopt;
  auto powers = llm::parsePowerList(llm::JsonCursor(*json));
  if (!powers)
    return std::nullopt;
  return std::move(*powers);
}

std::string pageHost(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string pageAddress(std::string_view host, std::string_view token) {
  std::string address = "http://";
  address += host;
  address += '/';
  address += settingsPathWord;
  address += '/';
  address += token;
  return address;
}

std::string pageAddressFor(std::string_view address, const std::vector<llm::Power> &powers) {
  std::string out(address);
  if (powers.empty())
    return out;
  out += '?';
  out += llm::bridge::percentEncode(rightsQueryName);
  out += '=';
  // Encoding keeps a place holding & or # from ending the value early: & would begin another
  // parameter and # the fragment.
  out += llm::bridge::percentEncode(llm::powersToEncoding(powers));
  return out;
}

} // namespace gateway::settings
