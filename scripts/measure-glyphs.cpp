// Measures, with the text libraries of the two dialog programs, how wide and how tall each
// character is drawn with the fonts that fontconfig offers: Pango with GTK's default font
// ("Sans 10" at 96 dots per inch), as zenity's label draws it, and Qt with the application's
// default font on the display at hand (at 10 points at least), as kdialog's label draws it. Built
// and run by scripts/gen-glyph-widths, once for each font configuration it measures.
//
// Output, one line per character that is neither escaped nor ASCII:
//   code point (hexadecimal), Pango width, Pango height, Qt width, Qt height
// in pixels, after a first line "base" with the widest printable ASCII character's width and
// the height of a line of ASCII, for each library.

#include "Support/Utf8.hpp"

#include <pango/pangocairo.h>

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "Support/InvisibleTable.inc"

bool escaped(char32_t cp) {
  const auto it = std::upper_bound(escapedCharacters.begin(), escapedCharacters.end(), cp,
                                   [](char32_t c, const CodePointRange &r) { return c < r.first; });
  return it != escapedCharacters.begin() && cp <= std::prev(it)->last;
}

bool mark(char32_t cp) {
  const auto it = std::upper_bound(combiningMarks.begin(), combiningMarks.end(), cp,
                                   [](char32_t c, const CodePointRange &r) { return c < r.first; });
  return it != combiningMarks.begin() && cp <= std::prev(it)->last;
}

std::string utf8(char32_t cp) {
  std::string out;
  llm::utf8::append(out, cp);
  return out;
}

struct Size {
  double width;
  double height;
};

class PangoMeasure {
public:
  PangoMeasure() {
    PangoFontMap *map = pango_cairo_font_map_get_default();
    context_ = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(context_, 96);
    PangoFontDescription *font = pango_font_description_from_string("Sans 10");
    pango_context_set_font_description(context_, font);
    pango_font_description_free(font);
    layout_ = pango_layout_new(context_);
  }
  ~PangoMeasure() {
    g_object_unref(layout_);
    g_object_unref(context_);
  }
  PangoMeasure(const PangoMeasure &) = delete;
  PangoMeasure &operator=(const PangoMeasure &) = delete;

  Size operator()(const std::string &text) {
    pango_layout_set_text(layout_, text.data(), static_cast<int>(text.size()));
    PangoRectangle ink, logical;
    pango_layout_get_extents(layout_, &ink, &logical);
    // What is drawn outside the advance (a mark that overhangs) takes room too.
    const double left = std::min(0, ink.x), right = std::max(logical.width, ink.x + ink.width);
    return {(right - left) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
  }

private:
  PangoContext *context_;
  PangoLayout *layout_;
};

// The application's default font, at 10 points at least: a desktop's theme (Plasma's among
// them) sets 10 where Qt alone chooses 9.
QFont qtFont() {
  QFont font = QGuiApplication::font();
  if (font.pointSizeF() < 10)
    font.setPointSizeF(10);
  return font;
}

Size qtMeasure(const std::string &text) {
  static const QFont font = qtFont();
  QTextLayout layout(QString::fromStdString(text), font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  // What is drawn outside the advance takes room too.
  double left = 0, right = line.naturalTextWidth();
  for (const QGlyphRun &run : layout.glyphRuns()) {
    const QRectF ink = run.boundingRect();
    left = std::min(left, ink.left());
    right = std::max(right, ink.right());
  }
  return {right - left, line.height()};
}

} // namespace

int main(int argc, char **argv) {
  QGuiApplication app(argc, argv);
  PangoMeasure pango;
  double pangoWidth = 0, qtWidth = 0;
  for (char c = 0x20; c < 0x7F; ++c) {
    pangoWidth = std::max(pangoWidth, pango(std::string(1, c)).width);
    qtWidth = std::max(qtWidth, qtMeasure(std::string(1, c)).width);
  }
  const std::string ascii = "Allow it? gjpqy_|";
  std::printf("base %.3f %.3f %.3f %.3f\n", pangoWidth, pango(ascii).height, qtWidth,
              qtMeasure(ascii).height);
  for (char32_t cp = 0xA0; cp <= 0x10FFFF; ++cp) {
    if (escaped(cp))
      continue;
    // A mark is drawn on the character before it: measured both alone and on a base.
    std::string text = utf8(cp);
    Size p = pango(text), q = qtMeasure(text);
    if (mark(cp)) {
      const Size pb = pango("o" + text), qb = qtMeasure("o" + text);
      const Size po = pango("o"), qo = qtMeasure("o");
      p = {std::max(p.width, pb.width - po.width), std::max(p.height, pb.height)};
      q = {std::max(q.width, qb.width - qo.width), std::max(q.height, qb.height)};
    }
    std::printf("%X %.3f %.3f %.3f %.3f\n", static_cast<unsigned>(cp), p.width, p.height, q.width,
                q.height);
  }
  return 0;
}
