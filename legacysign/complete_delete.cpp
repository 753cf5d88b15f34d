/*
 * Builds the JSON text that a deletion confirmation is signed over and checks a signature against
 * it. Verification rebuilds the text from its arguments, so they must equal the signer's values
 * exactly.
 */
#include "legacysign/complete_delete.h"

#include "legacysign/signature.h"
#include "util/json_writer.h"

namespace korvel::legacysign {

std::string completeDeletePayload(std::string_view taskId, std::string_view minerAddress,
                                  std::string_view publicKey, std::string_view chainId,
                                  uint64_t nonce, int64_t version) {
  JsonWriter w;
  // Keys go out in alphabetical order. Moving one changes the signed bytes and invalidates
  // existing signatures.
  w.beginObject();
  w.key("action").string("complete_delete");
  w.key("chain_id").string(chainId);
  w.key("miner_address").string(minerAddress);
  w.key("nonce").uint64(nonce);
  w.key("public_key").string(publicKey);
  w.key("task_id").string(taskId);
  // A negative version is still written: -1 gives "version":-1, while 0 gives no key.
  if (version != 0) w.key("version").int64(version);
  w.endObject();
  return w.take();
}

Result<void> VerifyCompleteDelete(std::string_view taskId, std::string_view minerAddress,
                                  std::string_view publicKey, std::string_view chainId,
                                  uint64_t nonce, int64_t version, std::string_view signature) {
  std::string payload =
      completeDeletePayload(taskId, minerAddress, publicKey, chainId, nonce, version);
  // Personal-sign starts at 1 here, whereas for receipts it starts at 2.
  SigningMode mode = version <= 0 ? SigningMode::kRaw : SigningMode::kPersonal;
  return verifyVersionedSignature(minerAddress, signature, asBytes(payload), mode);
}

}  // namespace korvel::legacysign
