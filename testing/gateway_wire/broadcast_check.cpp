/*
 * Takes a broadcast request body apart and decides whether its transaction is well formed and
 * correctly signed. The JSON body first becomes three byte strings, then those become a SignedTx
 * with the signature in place, and that SignedTx is the input of the signature check. The caller
 * supplies chain id and account number only for that last step, so nothing here reads or changes
 * account state. Refusals about the transaction are returned as values in codespace "sdk", while a
 * malformed document is a plain error text.
 */
#include "testing/gateway_wire/broadcast_check.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "chain/codec.h"
#include "cosmos/evm/crypto/v1/ethsecp256k1/keys.pb.h"
#include "cosmos/tx/signing/v1beta1/signing.pb.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "crypto/sha256.h"
#include "util/base64.h"
#include "util/hex.h"

namespace korvel::testing {

namespace {

using nlohmann::json;
namespace txpb = cosmos::tx::v1beta1;

constexpr std::string_view kPubKeyTypeUrl = "/cosmos.evm.crypto.v1.ethsecp256k1.PubKey";

TxRefusal sdk(uint32_t code, std::string log) { return {code, "sdk", std::move(log)}; }

}  // namespace

Result<BroadcastDocument> decodeBroadcastDocument(std::string_view body) {
  // With exceptions off, broken JSON comes back as a discarded value, so it takes the same error
  // path as valid JSON that is not an object.
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail("invalid broadcast document: not JSON");
  BroadcastDocument out;
  // Members are read in this order and the first bad one ends the decoding, so a document with
  // several faults names only the first.
  for (auto [name, into] : {std::pair{"tx_bytes", &out.txBytes},
                            {"signature", &out.signature},
                            {"public_key", &out.publicKey}}) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) {
      return failf("invalid broadcast document: {} is not a text", name);
    }
    auto b = base64Decode(it->get<std::string>());
    if (!b) return failf("invalid broadcast document: {}: {}", name, b.error().text());
    *into = std::move(*b);
  }
  return out;
}

std::string upperHexHash(BytesView bytes) {
  std::string h = hexEncode(sha256(bytes));
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return h;
}

std::optional<TxRefusal> decodeSignedTx(const BroadcastDocument& doc, SignedTx& out) {
  // Set before anything can fail, so even a transaction that does not parse has a hash to report.
  // It covers the bytes as sent and is replaced once the signature is in place.
  out.hash = upperHexHash(doc.txBytes);
  out.signature = doc.signature;
  out.publicKey = doc.publicKey;
  if (!out.raw.ParseFromString(toString(doc.txBytes)) ||
      !out.body.ParseFromString(out.raw.body_bytes()) ||
      !out.authInfo.ParseFromString(out.raw.auth_info_bytes())) {
    return sdk(2, "tx parse error");
  }
  // The gateway places the signature into the one empty entry.
  if (out.raw.signatures_size() != 1 || !out.raw.signatures(0).empty()) {
    return sdk(4, "expected one empty signature entry: unauthorized");
  }
  // The signature must go in before marshalling: signedBytes and the final hash both cover it, so
  // the same body with another signature has another hash.
  out.raw.set_signatures(0, toString(doc.signature));
  out.signedBytes = chain::marshal(out.raw);
  out.hash = upperHexHash(out.signedBytes);

  if (out.authInfo.signer_infos_size() != 1) {
    return sdk(4, "wrong number of signers; expected 1: unauthorized");
  }
  const txpb::SignerInfo& si = out.authInfo.signer_infos(0);
  if (si.public_key().type_url() != kPubKeyTypeUrl) {
    return sdk(8, fmt::format("pubkey type {} is not supported: invalid pubkey",
                              si.public_key().type_url()));
  }
  cosmos::evm::crypto::v1::ethsecp256k1::PubKey pk;
  // The key travels twice, in the document and in the signer entry. Both must be the same bytes,
  // since the sender is derived from the document's copy.
  if (!pk.ParseFromString(si.public_key().value()) || toBytes(pk.key()) != doc.publicKey) {
    return sdk(8, "public key of the document differs from the signer's: invalid pubkey");
  }
  if (!si.mode_info().has_single() ||
      si.mode_info().single().mode() != cosmos::tx::signing::v1beta1::SIGN_MODE_DIRECT) {
    return sdk(18, "sign mode is not direct: invalid request");
  }
  auto pub = Secp256k1PublicKey::parse(doc.publicKey);
  // The length is checked apart from parsing, so only the compressed form passes, whatever other
  // encodings the parser takes.
  if (!pub || doc.publicKey.size() != Secp256k1PublicKey::kCompressedSize) {
    return sdk(8, "public key is not a compressed secp256k1 key: invalid pubkey");
  }
  const EthAddress addr = ethAddress(*pub);
  out.sender.assign(addr.begin(), addr.end());
  // Only copied here; comparing it with the account's expected sequence is left to the caller.
  out.sequence = si.sequence();
  return std::nullopt;
}

bool verifyDirectSignature(const SignedTx& tx, const std::string& chainId,
                           uint64_t accountNumber) {
  auto pub = Secp256k1PublicKey::parse(tx.publicKey);
  if (!pub || tx.signature.size() != 65) return false;
  txpb::SignDoc sd;
  // The sign document takes the body and auth info bytes exactly as they arrived. Serializing the
  // parsed messages again could give different bytes and so a different digest.
  sd.set_body_bytes(tx.raw.body_bytes());
  sd.set_auth_info_bytes(tx.raw.auth_info_bytes());
  sd.set_chain_id(chainId);
  sd.set_account_number(accountNumber);
  const Hash256 digest = keccak256(chain::marshal(sd));
  // Plain verification takes the first 64 bytes; the 65th is the recovery id. The recovery below
  // uses all 65, so a valid signature with a wrong last byte is still turned down.
  if (!secp256k1Verify(*pub, digest, BytesView(tx.signature.data(), 64))) return false;
  auto recovered = secp256k1Recover(digest, tx.signature);
  return recovered && *recovered == *pub;
}

TxRefusal sequenceMismatch(uint64_t expected, uint64_t got) {
  return sdk(32, fmt::format("account sequence mismatch, expected {}, got {}: incorrect account "
                             "sequence",
                             expected, got));
}

TxRefusal signatureRefusal(uint64_t accountNumber, uint64_t sequence, const std::string& chainId) {
  return sdk(4, fmt::format("signature verification failed; please verify account number ({}), "
                            "sequence ({}) and chain-id ({}): unauthorized",
                            accountNumber, sequence, chainId));
}

}  // namespace korvel::testing
