#include "Llm/Carriers.hpp"

#include "Json.hpp"
#include "Llm/Json.hpp"

#include <algorithm>

namespace llm {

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

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto match = std::find_if(forms.begin(), forms.end(), [&](const std::string &f) {
      return text.substr(i).starts_with(f);
    });
    if (match != forms.end()) {
      out += hiddenKeyText;
      i += match->size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

} // namespace llm
