#pragma once

// Turns a credential reference into its key: an environment variable, a file or a command's
// output. Nothing is cached, printed or logged; no sentence ever holds the key.

#include "Llm.hpp"
#include "Llm/Secret.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace llm {

// The key, or the sentence that tells why there is none, as an error of kind `NoCredential`.
[[nodiscard]] std::expected<Secret, LlmError> resolveCredential(const CredentialRef &ref);

// The key, or the bare sentence.
[[nodiscard]] std::expected<Secret, std::string> resolveSecret(const CredentialRef &ref);

// The same with a command's run held to the limit given in place of its 30 seconds; a time-out
// is still told as one of 30 seconds.
[[nodiscard]] std::expected<Secret, std::string>
resolveSecretWithin(std::chrono::microseconds commandLimit, const CredentialRef &ref);

// "~" as the home folder and "~/rest" under it; any other path as written. Nothing when the
// home folder cannot be found.
std::optional<std::string> expandHomePath(const std::string &path);

// The trimmed content of the file (UTF-8), or why it cannot serve as a key.
[[nodiscard]] std::expected<Secret, std::string> readCredentialFile(const std::string &path);

} // namespace llm
