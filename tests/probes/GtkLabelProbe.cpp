// Loaded into a GTK program with LD_PRELOAD: each text that the program gives a label as
// markup is passed on unchanged, and what Pango draws of it is appended to the file named by
// MV_LABEL_PROBE_OUT: the text, a NUL, its attributes ("" when it is drawn plain, "error: ..."
// when it is no markup at all, and then nothing of it is drawn), a NUL. Written against the C
// interfaces alone, so that it needs no GTK headers.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct GError {
  unsigned domain;
  int code;
  char *message;
};

using SetMarkup = void (*)(void *, const char *);
using ParseMarkup = int (*)(const char *, int, unsigned, void **, char **, unsigned *, GError **);
using AttributesText = char *(*)(void *);

void record(const char *markup) {
  const char *path = std::getenv("MV_LABEL_PROBE_OUT");
  auto parse = reinterpret_cast<ParseMarkup>(dlsym(RTLD_DEFAULT, "pango_parse_markup"));
  auto attributesText =
      reinterpret_cast<AttributesText>(dlsym(RTLD_DEFAULT, "pango_attr_list_to_string"));
  if (path == nullptr || parse == nullptr || attributesText == nullptr)
    return;
  std::FILE *out = std::fopen(path, "a");
  if (out == nullptr)
    return;
  void *attributes = nullptr;
  char *text = nullptr;
  GError *error = nullptr;
  if (parse(markup, -1, 0, &attributes, &text, nullptr, &error) != 0)
    std::fprintf(out, "%s%c%s%c", text, 0, attributesText(attributes), 0);
  else
    std::fprintf(out, "%cerror: %s%c", 0, error->message, 0);
  std::fclose(out);
}

} // namespace

extern "C" void gtk_label_set_markup(void *label, const char *markup) {
  static const auto next = reinterpret_cast<SetMarkup>(dlsym(RTLD_NEXT, "gtk_label_set_markup"));
  record(markup);
  next(label, markup);
}
