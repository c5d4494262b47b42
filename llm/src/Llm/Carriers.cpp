#include "Llm/Carriers.hpp"

#include "Json.hpp"
#include "Llm/Json.hpp"

#include <algorithm>

namespace llm {

namespace {

// Shorter starts of a key are too common in ordinary text to be taken for a cut key.
constexpr std::size_t minCutKey = 4;

} // namespace

std::string hideKey(std::string_view text, std::string_view key) {
  if (key.empty())
    return std::string(text);
  // The key as written, and as the two quoting rules of the program's messages write it.
  std::vector<std::string> forms;
  const auto add = [&](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
  };
  add(std::string(key));
  const std::string quoted = quotedText(key);
  add(quoted.substr(1, quoted.size() - 2));
  std::string json;
  writeJsonString(json, key);
  add(json.substr(1, json.size() - 2));
  // Where one form begins another, the longer one is hidden whole.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string &a, const std::string &b) { return a.size() > b.size(); });

  // The length of the key form (or of its cut start) that stands at `i`, 0 when none does.
  const auto hiddenAt = [&](std::size_t i) -> std::size_t {
    const std::string_view rest = text.substr(i);
    for (const std::string &form : forms)
      if (rest.starts_with(form))
        return form.size();
    // A key cut by an excerpt: its first characters directly before the excerpt's "...".
    // Only the starts within the common prefix can be the cut, so one scan finds them.
    for (const std::string &form : forms) {
      if (form.size() <= minCutKey)
        continue;
      const std::size_t most = std::min(form.size() - 1, rest.size());
      std::size_t same = 0;
      while (same < most && rest[same] == form[same])
        ++same;
      for (std::size_t n = same; n >= minCutKey; --n)
        if (rest.substr(n).starts_with("..."))
          return n;
    }
    return 0;
  };

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = hiddenAt(i)) {
      out += hiddenKeyText;
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

} // namespace llm
