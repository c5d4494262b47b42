/*
 * Turns outside text into an `Origin` and an origin into the name of one folder. Plain text and
 * JSON strings both go through `parseOrigin`, so they meet the same normalising and the same
 * refusals. `workplaceFolder` first tries the readable escaped name and falls back to
 * `shortenedFolder` only when that name is too long; both build on `appendEscaped`, so they use
 * the same characters.
 */
#include "Gateway/Origin.hpp"

#include "Llm/Address.hpp"
#include "Llm/Json.hpp"
#include "Support/Show.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace gateway {

namespace {

// SHA-256, for the shortened folder names: deterministic everywhere and collision-resistant,
// so no two sites can be made to share a folder.
std::array<std::uint8_t, 32> sha256(std::string_view data) {
  static constexpr std::array<std::uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // `n` must stay between 1 and 31: a rotation by 0 would shift a 32-bit value by 32, which is
  // undefined.
  const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };

  // Padding: one 0x80 byte, zeros up to 56 modulo 64, then the length in eight bytes. A 3-byte
  // text takes 52 zeros and fills one block; a 56-byte text has no room left for the length and
  // runs to 128 bytes, two blocks.
  std::string msg(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56)
    msg.push_back('\0');
  for (int i = 7; i >= 0; --i)
    msg.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));

  for (std::size_t block = 0; block < msg.size(); block += 64) {
    // Words are read high byte first. The cast to an unsigned byte matters: a negative `char`
    // would spread its sign bits over the bytes already shifted in.
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 4; ++j)
        w[i] = (w[i] << 8) | static_cast<std::uint8_t>(msg[block + 4 * i + j]);
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // A copy, so `h` keeps the state from before the block until the sums below are added to it.
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = hh + s1 + ch + k[i] + w[i];
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + maj;
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::array<std::uint32_t, 8> add = {a, b, c, d, e, f, g, hh};
    for (int i = 0; i < 8; ++i)
      h[i] += add[i];
  }
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  return out;
}

// "_" is left out on purpose: it opens and closes an escape, so a literal one has to become "_5f_"
// for names to stay distinct.
bool passesThrough(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
         cp == '-' || cp == '.';
}

// ":" becomes "_3a_" and "/" becomes "_2f_". The narrowing cast loses nothing, since only ASCII
// passes through.
void appendEscaped(std::string &out, char32_t cp) {
  if (passesThrough(cp))
    out.push_back(static_cast<char>(cp));
  else
    out += fmt::format("_{:x}_", static_cast<std::uint32_t>(cp));
}

constexpr std::size_t maxFolderName = 255;
constexpr std::string_view sitePrefix = "origin-";

// "origin-" + escaped pieces up to the budget, "_z" + the hash in hex + "_". The "z" can never
// follow the "_" that opens an escape, so no shortened name equals a name of the full form.
std::string shortenedFolder(std::string_view text) {
  constexpr std::size_t hashPart = 2 + 64 + 1;
  // 255 - 7 - 67 leaves 181 bytes for the readable part.
  const std::size_t budget = maxFolderName - sitePrefix.size() - hashPart;
  std::string prefix;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string piece;
    appendEscaped(piece, llm::utf8::next(text, pos));
    // Only whole pieces are added, so an escape is never cut in half; the first piece that does
    // not fit ends the prefix.
    if (prefix.size() + piece.size() > budget)
      break;
    prefix += piece;
  }
  std::string out = std::string(sitePrefix) + prefix + "_z";
  // The hash covers the whole text, not the kept prefix, so long origins that begin alike still
  // get different names.
  for (const std::uint8_t byte : sha256(text))
    out += fmt::format("{:02x}", byte);
  out += '_';
  return out;
}

} // namespace

// The refusal quotes the input as it was given, before trimming and lower-casing.
std::expected<Origin, std::string> parseOrigin(std::string_view input) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected("Not an origin: " + llm::quotedText(input) + "; " + std::string(reason) +
                           ".");
  };
  const std::string lowered = llm::lowerHostText(llm::trim(input));
  auto address = llm::parseAddress(lowered);
  if (!address)
    return refuse(address.error());
  if (!address->addressPath.empty())
    return refuse("it has no path");
  // The text is written back from the parsed address, not copied from the input.
  return Origin(llm::addressText(*address));
}

std::string showOrigin(int level, const Origin &origin) {
  std::string out = "Origin " + llm::quotedText(origin.text());
  if (level >= llm::argPrec)
    out = "(" + out + ")";
  return out;
}

void showsPrec(std::string &out, int level, const Origin &origin) {
  out += showOrigin(level, origin);
}

void PrintTo(const Origin &origin, std::ostream *os) { llm::printShown(os, showOrigin(0, origin)); }

llm::Json originToJson(const Origin &origin) { return llm::Json(origin.text()); }

llm::JsonResult<Origin> parseOriginValue(const llm::JsonCursor &value) {
  const std::string *text = value.json().asString();
  if (text == nullptr)
    return std::unexpected(value.fail(llm::mismatchMessage("origin", "String", value.json())));
  auto origin = parseOrigin(*text);
  if (!origin)
    return std::unexpected(value.fail(std::move(origin.error())));
  return std::move(*origin);
}

std::string escapeOrigin(std::string_view text) {
  std::string out;
  // A guess at the size only: one escaped ":" already takes four bytes, and the string grows if
  // needed.
  out.reserve(text.size() * 2);
  std::size_t pos = 0;
  while (pos < text.size())
    appendEscaped(out, llm::utf8::next(text, pos));
  return out;
}

std::string escapeOrigin(const Origin &origin) { return escapeOrigin(origin.text()); }

std::string workplaceFolder(const Workplace &place) {
  if (std::holds_alternative<ScreeningPlace>(place))
    return "screening";
  const std::string &text = std::get<SitePlace>(place).origin.text();
  std::string name = std::string(sitePrefix) + escapeOrigin(text);
  if (name.size() <= maxFolderName)
    return name;
  return shortenedFolder(text);
}

} // namespace gateway
