#pragma once
// The gateway's broadcast route as far as it does not depend on whose state answers: the
// broadcast document, the raw transaction with the signature placed into its one empty entry,
// the single signer's Ethereum-style key and direct sign mode, and the signature over the sign
// document. Refusals carry the code, codespace and log a node of the framework gives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cosmos/tx/v1beta1/tx.pb.h"
#include "crypto/secp256k1.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::testing {

struct TxRefusal {
  uint32_t code = 0;
  std::string codespace;
  std::string log;
};

// POST "/tx/broadcast": three standard base64 members.
struct BroadcastDocument {
  Bytes txBytes;  // with its empty signature entry
  Bytes signature;
  Bytes publicKey;
};
// The error text says which member is wrong.
Result<BroadcastDocument> decodeBroadcastDocument(std::string_view body);

std::string upperHexHash(BytesView bytes);  // upper-case hex SHA-256, the transaction hash

struct SignedTx {
  cosmos::tx::v1beta1::TxRaw raw;  // with the signature placed
  cosmos::tx::v1beta1::TxBody body;
  cosmos::tx::v1beta1::AuthInfo authInfo;
  Bytes signedBytes;
  std::string hash;  // of signedBytes once decoded, else of the bytes as sent
  Bytes signature;
  Bytes publicKey;     // 33-byte compressed
  Bytes sender;        // 20-byte account address of publicKey
  uint64_t sequence = 0;  // the signer's, as the transaction states it
};

// Decodes the document's transaction, places the signature and checks the signer entry. On a
// refusal out.hash is still the transaction's hash.
std::optional<TxRefusal> decodeSignedTx(const BroadcastDocument& doc, SignedTx& out);

// Whether the signature signs the direct sign document of tx for this chain and account number
// (Keccak-256 of the document, 65-byte signature recovering to the signer's key).
bool verifyDirectSignature(const SignedTx& tx, const std::string& chainId,
                           uint64_t accountNumber);

TxRefusal sequenceMismatch(uint64_t expected, uint64_t got);
TxRefusal signatureRefusal(uint64_t accountNumber, uint64_t sequence, const std::string& chainId);

}  // namespace korvel::testing
