/*
 * Fills the four places of an LlmCarriers record in their order, HTTP, programs, credentials and
 * folders; the two records differ only in the first two.
 */
#include "Llm/LiveCarriers.hpp"

#include "Llm/Credential.hpp"
#include "Llm/Process.hpp"
#include "Llm/Req.hpp"

namespace llm {

LlmCarriers servingCarriers() {
  return LlmCarriers{httpCarrier(defaultHttpLimits), &defaultProgramCarrier, &resolveCredential,
                     &existingFolders};
}

LlmCarriers discoveryCarriers(std::int64_t seconds, std::shared_ptr<RunEncloser> enclosure,
                              RunCredentials credentials) {
  // Only the credentials are set, so the rest of the scope keeps its defaults, which grant the
  // programs no powers.
  RunScope scope;
  scope.credentials = std::move(credentials);
  return LlmCarriers{httpCarrier(strictHttpLimits(seconds, discoveryBodyLimit)),
                     scopedProgramCarrier(seconds, std::move(scope), std::move(enclosure)),
                     &resolveCredential, &existingFolders};
}

} // namespace llm
