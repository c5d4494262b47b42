/*
 * Checks the helpers that step through, look up and list an enumeration's values, using two small
 * enumerations described by specializations of Enumeration. The find functions give nothing at an
 * edge, the try functions give an error text, and the plain ones end the process with that text.
 */
#include "Support/Enumeration.hpp"

#include <gtest/gtest.h>

namespace llm::testing {
enum class Tone { Low, Mid, High };
enum class Placed { Here, There };
} // namespace llm::testing

// last is the highest tag, not the count: Tone's tags are 0, 1 and 2. It must follow the
// enumerators when one is added.
template <> struct llm::Enumeration<llm::testing::Tone> {
  static constexpr std::string_view name = "Tone";
  static constexpr std::int64_t last = 2;
};
template <> struct llm::Enumeration<llm::testing::Placed> {
  static constexpr std::string_view name = "Placed";
  static constexpr std::int64_t last = 1;
  // This member is optional; Tone leaves it out, and its failure texts then have no module in
  // front.
  static constexpr std::string_view where = "Some.Module";
};

namespace llm::testing {
namespace {

namespace en = enumeration;

TEST(Enumeration, EdgesGiveNothingOrTheirTexts) {
  // As static assertions these also prove that the lookups work at compile time.
  static_assert(en::find<Tone>(2) == Tone::High);
  static_assert(!en::find<Tone>(3) && !en::find<Tone>(-1));
  static_assert(!en::findNext(Tone::High) && !en::findPrevious(Tone::Low));
  EXPECT_EQ(en::tryAt<Tone>(3).error(),
            "Enum.toEnum{Tone}: tag (3) is outside of enumeration's range (0,2)");
  EXPECT_EQ(en::tryNext(Tone::High).error(),
            "Enum.succ{Tone}: tried to take `succ' of last tag in enumeration");
  EXPECT_EQ(en::tryPrevious(Tone::Low).error(),
            "Enum.pred{Tone}: tried to take `pred' of first tag in enumeration");
  EXPECT_EQ(en::tryNext(Tone::Low), Tone::Mid);
}

TEST(Enumeration, AStopNamesTheModuleWhereTheTypeHasOne) {
  // The stopped line is the failure text, behind "where: " when the type names a module.
  EXPECT_DEATH((void)en::at<Tone>(5), "^Enum.toEnum.Tone.: tag .5. is outside");
  // The dots in the pattern stand for characters such as braces, which a regular expression could
  // read as operators.
  EXPECT_DEATH((void)en::next(Placed::There),
               "^Some.Module: Enum.succ.Placed.: tried to take .succ' of last tag");
  EXPECT_DEATH((void)en::whole(en::listFromThen(Placed::Here, Placed::Here)),
               "^Some.Module: Enum.enumFromThenTo.Placed.: a step of 0 never ends");
}

TEST(Enumeration, ListingsHeldWholeOrTakenLazily) {
  using V = std::vector<Tone>;
  EXPECT_EQ(en::all<Tone>(), (V{Tone::Low, Tone::Mid, Tone::High}));
  EXPECT_EQ(en::whole(en::listFromThen(Tone::High, Tone::Mid)),
            (V{Tone::High, Tone::Mid, Tone::Low}));
  // The step is 0 here too, but the limit lies below the start, so the listing is empty rather
  // than endless.
  EXPECT_EQ(en::whole(en::listFromThenTo(Tone::Mid, Tone::Mid, Tone::Low)), V{});
  // Making and walking an endless listing is allowed; only whole, which would have to hold all of
  // it, stops the process.
  const auto endless = en::listFromThen(Tone::Mid, Tone::Mid);
  EXPECT_TRUE(endless.endless());
  auto it = endless.begin();
  for (int i = 0; i < 1000; ++i, ++it)
    ASSERT_EQ(*it, Tone::Mid);
}

} // namespace
} // namespace llm::testing
