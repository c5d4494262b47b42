#pragma once

// Powers written the short way in test tables: "Read" is anywhere, "Write in ~/a, workdir"
// within places, and a bare "Read in" within no place; several are separated by "; ".

#include "Llm/Profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace llm::testing {

inline std::vector<Power> powersOf(std::string_view text) {
  std::vector<Power> out;
  while (!text.empty()) {
    const auto end = text.find(';');
    std::string_view one = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (one.starts_with(' '))
      one.remove_prefix(1);
    const auto in = one.find(" in");
    const auto tool = toolFromWord(one.substr(0, in));
    EXPECT_TRUE(tool.has_value()) << one;
    if (!tool)
      continue;
    if (in == std::string_view::npos) {
      out.push_back(Power{*tool, Anywhere{}});
      continue;
    }
    Within within;
    std::string_view rest = one.substr(in + 3);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view placeText = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (placeText.starts_with(' '))
        placeText.remove_prefix(1);
      const auto place = parsePlace(placeText);
      EXPECT_TRUE(place.has_value()) << placeText;
      if (place)
        within.withinPlaces.push_back(*place);
    }
    out.push_back(Power{*tool, std::move(within)});
  }
  return out;
}

// The powers in the same notation, for comparing with a table's expectation.
inline std::string powersText(const std::vector<Power> &powers) {
  std::string out;
  for (const auto &power : powers)
    out += (out.empty() ? "" : "; ") + powerText(power);
  return out;
}

} // namespace llm::testing
