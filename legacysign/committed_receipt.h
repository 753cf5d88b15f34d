#pragma once
// The signed receipt behind a receipt committed on chain. A committed MinerReceipt names its
// miner in bech32 and its segment by index; what the miner signed named the miner in "0x" hex
// and the segment by id, so the chain rebuilds that record before it checks the signature.

#include <string_view>

#include "korvel/storage/v1/storage.pb.h"
#include "legacysign/receipt.h"

namespace korvel::legacysign {

// minerAddress: the miner's lower-case "0x" address; intentId: the deal the receipt is
// committed to, whatever the record carries. The other signed fields are copied unchanged;
// the endpoint, Merkle path and leaf size are not signed and stay empty.
MinerReceipt signedReceiptOf(const storage::v1::MinerReceipt& committed, std::string_view intentId,
                             std::string_view minerAddress);

}  // namespace korvel::legacysign
