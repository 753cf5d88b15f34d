#pragma once
// A node's admission step for one transaction, past the messages' own stateless checks: the
// rules under which a transaction may go in without a fee. A node runs it twice: when the
// transaction enters the mempool, on a check state it discards at every block (so what that
// run reserves is released once the transaction is included or dropped), and again when the
// block delivers it, on the block's state.

#include <span>
#include <vector>

#include <google/protobuf/message.h>

#include "chain/context.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::chain {

struct AdmissionTx {
  std::vector<const google::protobuf::Message*> msgs;
  std::span<const Bytes> signers;
  bool feeFree = false;    // the transaction pays no fee
  bool checkOnly = false;  // the mempool run on the check state, not the delivery
};

class TxAdmission {
 public:
  virtual ~TxAdmission() = default;
  // An error refuses the transaction; writes on ctx are kept only when every admission passes.
  virtual Result<void> admit(const Context& ctx, const AdmissionTx& tx) const = 0;
};

}  // namespace korvel::chain
