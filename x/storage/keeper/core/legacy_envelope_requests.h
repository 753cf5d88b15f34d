#pragma once
// The legacy request inside MsgPutKeyEnvelope and MsgRevokeShare, decoded and bound to the
// message: this chain, the message's signer (the transaction authenticates it) and the
// message's ids. Nothing in the payload is authenticated here, and nothing is written.

#include <string>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/session.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/legacy_requests.h"

namespace korvel::storage {

// A put-envelope payload as the envelope handler takes it.
struct envelopeAuth {
  CreateKeyEnvelopeRequest request;
  std::string recipient;  // whom the envelope is for
  std::string mode;       // the share mode, "address", or empty
};

// Empty: 1101 wrapped "legacy payload chain_id is required"; another chain's id: 1101 wrapped
// "legacy payload chain_id %q does not match chain %q".
Result<void> requireLegacyChain(std::string_view payloadChainId, const chain::Context& ctx);
// The payload owner must be the hex form of the bech32 signer's account, else 1111 wrapped
// "legacy payload signer %s does not match %s" (owner, signer).
Result<void> requireSigner(std::string_view signer, std::string_view payloadOwner);

// The message's recipient_type picks the payload's form: "address" an address share, "passcode"
// or "share" a passcode share, anything else the envelope request itself.
Result<envelopeAuth> decodeEnvelopeAuth(const Keeper& keeper, const v1::MsgPutKeyEnvelope& msg);
// The same without a keeper, for checks outside the module that must read the payload exactly
// as the handler does.
Result<envelopeAuth> decodeEnvelopeAuth(const v1::MsgPutKeyEnvelope& msg);
// decodeEnvelopeAuth, then the chain, the signer and the intent id (1111 wrapped "intent id
// does not match the payload").
Result<envelopeAuth> verifyLegacyPutKeyEnvelope(const Keeper& keeper, const chain::Context& ctx,
                                                const v1::MsgPutKeyEnvelope& msg);

struct LegacyRevokeShare {
  std::vector<v1::KeyEnvelope> envelopes;  // the share's on the owner's intents, in walk order
  RevokeShareRequest request;
};
// The chain, the signer and the share id (1111 wrapped "share id does not match the payload");
// then the share's envelopes on intents the payload owner holds now (ownedShareEnvelopes: a
// share without envelopes is the bare 1115, its intent missing the bare 1102, and none owned
// 1101 wrapped "signer is not the current intent owner").
Result<LegacyRevokeShare> verifyLegacyRevokeShare(const Keeper& keeper, const chain::Context& ctx,
                                                  const v1::MsgRevokeShare& msg);

}  // namespace korvel::storage
