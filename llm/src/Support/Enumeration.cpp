/*
 * Builds the texts for a step past an enumeration's edge or a step of 0, each a head such as
 * "Enum.succ{T}" and a detail; the header's templates choose whether they are returned or stop the
 * program.
 */
#include "Support/Enumeration.hpp"

namespace llm {

namespace {

std::string braced(std::string_view function, std::string_view type) {
  return "Enum." + std::string(function) + "{" + std::string(type) + "}";
}

} // namespace

// Both ends of the range are valid: position 3 with last 2 fails as "tag (3) ... range (0,2)".
EnumFailure enumRangeFailure(std::string_view type, std::int64_t position, std::int64_t last) {
  return {braced("toEnum", type), "tag (" + std::to_string(position) +
                                      ") is outside of enumeration's range (0," +
                                      std::to_string(last) + ")"};
}

EnumFailure enumSuccFailure(std::string_view type) {
  return {braced("succ", type), "tried to take `succ' of last tag in enumeration"};
}

EnumFailure enumPredFailure(std::string_view type) {
  return {braced("pred", type), "tried to take `pred' of first tag in enumeration"};
}

// Used for a listing that has a first value; from 2 to 1 by 0 is simply empty.
EnumFailure enumStepFailure(std::string_view type) {
  return {braced("enumFromThenTo", type), "a step of 0 never ends"};
}

} // namespace llm
