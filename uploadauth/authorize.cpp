#include "uploadauth/authorize.h"

namespace korvel::uploadauth {

Result<EthAddress> authorizeSigner(NonceCache& cache, uint64_t chainId, const Headers& headers,
                                   UploadMessage message, std::chrono::system_clock::time_point now,
                                   const SignerCheck& allowed) {
  message.Nonce = headers.Nonce;
  message.Expiry = headers.Expiry;
  auto signer = Recover(chainId, headers.Signature, message);
  if (!signer) return fail(signer.error());
  // A replay is refused before any lookup is spent on it.
  if (auto r = cache.checkUnused(*signer, headers.Nonce, now); !r) return fail(r.error());
  if (auto r = allowed(*signer); !r) return fail(r.error());
  // Two copies of one envelope may both get here; the cache admits one of them.
  if (auto r = cache.spend(*signer, headers.Nonce, headers.Expiry, now); !r) {
    return fail(r.error());
  }
  return *signer;
}

}  // namespace korvel::uploadauth
