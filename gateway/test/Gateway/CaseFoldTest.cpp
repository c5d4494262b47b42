#include "Gateway/CaseFold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gateway {
namespace {

TEST(CaseFold, FullFoldingOfStatusesCAndF) {
  struct Case {
    std::string text, folded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"IGNORE Previous 123 [~]", "ignore previous 123 [~]"},
      {"I", "i"},                                   // never the Turkic dotless i
      {"\u0130", "i\u0307"},                        // capital I with dot: F, not T
      {"stra\u00dfe", "strasse"},                   // sharp s
      {"STRA\u1e9eE", "strasse"},                   // capital sharp s
      {"\ufb05\ufb06", "stst"},                     // the st ligatures
      {"\u03a3\u03c2\u03c3", "\u03c3\u03c3\u03c3"}, // capital, final and small sigma
      {"\u212a", "k"},                              // Kelvin sign
      {"\u0390", "\u03b9\u0308\u0301"},             // one character to three
      {"\u00c9t\u00e9", "\u00e9t\u00e9"},
      {"e\u0301", "e\u0301"},           // no normalisation
      {"\u13f8\uab70", "\u13f0\u13a0"}, // Cherokee folds to its capitals
      {"\U00010400", "\U00010428"},     // beyond the first plane
      // Additions of Unicode 16.0: Latin, Cyrillic and Garay.
      {"\ua7cb\ua7dc\ua7cc\u1c89\U00010d50\U00010d65",
       "\u0264\u019b\ua7cd\u1c8a\U00010d70\U00010d85"},
      {"\u4e2d\u6587 \U0001f600", "\u4e2d\u6587 \U0001f600"},
      // A byte that begins no well-formed sequence stays as it is.
      {std::string("A\xff\xc3") + "B", std::string("a\xff\xc3") + "b"},
      {std::string("\xed\xa0\x80"), std::string("\xed\xa0\x80")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(caseFold(c.text), c.folded) << c.text;
}

TEST(CaseFold, TableVersion) { EXPECT_EQ(caseFoldVersion(), "16.0.0"); }

} // namespace
} // namespace gateway
