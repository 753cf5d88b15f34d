#pragma once
// A place held in a ConnectionTable, given back once: when released, or when dropped.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/connection_table.h"

namespace korvel::libp2p {

class AdmissionSlot {
 public:
  AdmissionSlot() = default;
  AdmissionSlot(std::shared_ptr<ConnectionTable> table, std::string key)
      : table_(std::move(table)), key_(std::move(key)) {}
  AdmissionSlot(AdmissionSlot&& o) noexcept
      : table_(std::exchange(o.table_, nullptr)), key_(std::move(o.key_)) {}
  AdmissionSlot& operator=(AdmissionSlot&& o) noexcept {
    if (this != &o) {
      release();
      table_ = std::exchange(o.table_, nullptr);
      key_ = std::move(o.key_);
    }
    return *this;
  }
  AdmissionSlot(const AdmissionSlot&) = delete;
  AdmissionSlot& operator=(const AdmissionSlot&) = delete;
  ~AdmissionSlot() { release(); }

  void release() {
    if (auto t = std::exchange(table_, nullptr)) t->release(key_);
  }

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::string key_;
};

// The places an inbound connection holds while it is open.
using InboundAdmission = std::vector<AdmissionSlot>;

}  // namespace korvel::libp2p
