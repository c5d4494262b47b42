#include "Gateway/Policy.hpp"

#include <algorithm>

#include "Llm/Json.hpp"

#include <charconv>
#include <cmath>
#include <ostream>
#include <utility>

namespace gateway {

std::string_view actionWord(Action action) {
  switch (action) {
  case Action::Allow:
    return allowWord;
  case Action::Warn:
    return warnWord;
  case Action::Ask:
    return askWord;
  case Action::Block:
    return blockWord;
  }
  return allowWord;
}

llm::Json actionToJson(Action action) { return llm::Json(actionWord(action)); }

llm::JsonResult<Action> parseAction(const llm::JsonCursor &value) {
  return llm::enumFromJson("an action", allActions, actionWord, value);
}

llm::JsonResult<Score> parseScore(const llm::JsonCursor &value) {
  const llm::Json &v = value.json();
  double d = 0;
  if (const auto *n = v.asNumber()) {
    d = n->isZero() ? 0.0 : n->toDouble();
  } else if (v.isNull()) {
    d = std::nan("");
  } else if (const auto *t = v.asString(); t && (*t == "+inf" || *t == "-inf")) {
    d = *t == "+inf" ? INFINITY : -INFINITY;
  } else {
    return std::unexpected(value.fail("parsing Double failed, unexpected " +
                                      std::string(llm::jsonTypeWord(v.type()))));
  }
  if (std::isnan(d) || d < 0 || d > 1)
    return std::unexpected(value.fail(std::string(scoreRange)));
  return Score{d};
}

namespace {

// The shortest round-trip digits of a positive finite double and the exponent e of the first
// digit: the value is d.ddd * 10^e.
std::pair<std::string, int> shortestDigits(double a) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto ePos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, ePos))
    if (c != '.')
      digits += c;
  const std::string_view exp = sci.substr(ePos + 1);
  int e = 0;
  std::from_chars(exp.data() + (exp.front() == '+' ? 1 : 0), exp.data() + exp.size(), e);
  return {digits, e};
}

} // namespace

llm::Json scoreToJson(Score score) {
  const double d = score.value;
  if (d == 0 || !std::isfinite(d))
    return llm::Json(llm::JsonNumber());
  const auto [digits, e] = shortestDigits(std::fabs(d));
  // d.ddd * 10^e is digits * 10^(e - (digits - 1)).
  return llm::Json(llm::JsonNumber::fromParts(std::signbit(d), digits,
                                              e - static_cast<std::int64_t>(digits.size()) + 1));
}

void showsDouble(std::string &out, int prec, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  const bool negative = std::signbit(d);
  const bool paren = negative && prec > 6;
  if (paren)
    out += '(';
  if (negative)
    out += '-';
  const double a = std::fabs(d);
  if (std::isinf(a)) {
    out += "Infinity";
  } else if (a == 0) {
    out += "0.0";
  } else {
    const auto [digits, e] = shortestDigits(a);
    if (a >= 0.1 && a < 1e7) {
      if (e < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += digits;
      } else {
        const auto whole = static_cast<std::size_t>(e) + 1;
        if (digits.size() <= whole) {
          out += digits;
          out.append(whole - digits.size(), '0');
          out += ".0";
        } else {
          out.append(digits, 0, whole);
          out += '.';
          out.append(digits, whole);
        }
      }
    } else {
      out += digits[0];
      out += '.';
      out += digits.size() > 1 ? digits.substr(1) : std::string("0");
      out += 'e';
      out += std::to_string(e);
    }
  }
  if (paren)
    out += ')';
}

void showsPrec(std::string &out, int prec, Score score) {
  const bool paren = prec >= llm::argPrec;
  if (paren)
    out += '(';
  out += "Score ";
  showsDouble(out, llm::argPrec, score.value);
  if (paren)
    out += ')';
}

void PrintTo(Score score, std::ostream *os) { llm::printShown(os, llm::show(score)); }

bool equalRule(const Rule &a, const Rule &b) { return a == b; }

bool screensLess(const std::vector<Rule> &earlier, const std::vector<Rule> &later) {
  const auto covers = [](const Rule &l, const Rule &e) {
    // A comparison with a threshold that is not a number is false, so it covers nothing.
    return l.ruleScreener == e.ruleScreener && l.ruleCategory == e.ruleCategory &&
           l.ruleAt.value <= e.ruleAt.value && l.ruleDo >= e.ruleDo;
  };
  for (const Rule &e : earlier) {
    if (e.ruleDo == Action::Allow)
      continue;
    if (std::none_of(later.begin(), later.end(), [&](const Rule &l) { return covers(l, e); }))
      return true;
  }
  return false;
}

} // namespace gateway
