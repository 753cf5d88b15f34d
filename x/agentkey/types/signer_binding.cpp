/*
 * Decides whether a message names the agent key's master as its signer. RequireMasterSigner gets
 * the signer text from MessageSigner, which looks up the field name by type URL in a fixed table,
 * and compares it with the master through SameAccount. A type outside the table is refused, so a
 * new message type stays closed until it gets an entry.
 */
#include "x/agentkey/types/signer_binding.h"

#include <map>

#include "chain/address.h"
#include "chain/codec.h"
#include "chain/errors.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/message_fields.h"

namespace korvel::agentkey {
namespace {

// Built once on the first call and read-only afterwards, so callers can share the reference
// without a lock.
const std::map<std::string, std::string, std::less<>>& signerFields() {
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> m;
    auto storage = [&](std::string_view name, std::string field) {
      m.emplace("/korvel.storage.v1." + std::string(name), std::move(field));
    };
    for (auto name : {"MsgCreateIntent", "MsgBatchCommit", "MsgReassignShards", "MsgFinalizeDeal",
                      "MsgPutKeyEnvelope", "MsgRevokeShare", "MsgRenewDeal", "MsgTerminateDeal",
                      "MsgTransferIntent", "MsgCreateCollection", "MsgAppendRecord",
                      "MsgRemoveRecord", "MsgClaimRepair", "MsgCompleteRepair",
                      "MsgStartMinerDrain", "MsgCancelMinerDrain", "MsgFundMinerDrain"}) {
      storage(name, "signer");
    }
    // These two keep their signer in "user", so they cannot join the list above.
    storage("MsgCloseUploadSession", "user");
    storage("MsgCreateUploadSession", "user");
    m.emplace("/cosmos.bank.v1beta1.MsgSend", "from_address");
    m.emplace("/korvel.agentkey.v1.MsgTransferToken", "from");
    return m;
  }();
  return table;
}

}  // namespace

std::optional<std::string> MessageSigner(const google::protobuf::Message& msg) {
  const auto& table = signerFields();
  auto it = table.find(chain::typeUrlOf(msg));
  if (it == table.end()) return std::nullopt;
  // A bound type whose field yields no text gives an empty string, not nullopt, so it is reported
  // as a wrong signer instead of an unbound type.
  return textField(msg, it->second).value_or(std::string());
}

Result<void> RequireMasterSigner(const google::protobuf::Message& msg, std::string_view master) {
  auto signer = MessageSigner(msg);
  if (!signer) {
    return fail(chain::wrapf(ErrPermissionDenied, "message type has no agent signer binding: {}",
                             chain::typeUrlOf(msg)));
  }
  if (!SameAccount(*signer, master)) {
    return fail(chain::wrapf(ErrPermissionDenied, "{} signer {} is not the agent key owner",
                             chain::typeUrlOf(msg), *signer));
  }
  return {};
}

bool SameAccount(std::string_view a, std::string_view b) {
  // Without this, a message with no signer would match an empty master.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  // Differing texts match only if both decode and the bytes agree; one failed decode means no
  // match.
  auto x = chain::accAddressFromBech32(a);
  auto y = chain::accAddressFromBech32(b);
  return x && y && *x == *y;
}

}  // namespace korvel::agentkey
