#include "x/storage/types/record_codec.h"

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "x/storage/types/amount.h"

namespace korvel::storage {

namespace {

namespace pb = google::protobuf;

struct Layout {
  std::vector<int> amounts;
  // Nested records always written, even when empty.
  std::vector<int> alwaysPresent;
  // Nested records that a decoded record without them gets, with zero (not absent) amounts.
  std::vector<int> zeroWhenMissing = {};
};

const std::map<std::string, Layout, std::less<>>& layouts() {
  static const std::map<std::string, Layout, std::less<>> table = {
      // Parameters.
      {"korvel.storage.v1.Params", {{4, 5, 8, 13, 21, 34, 35, 64, 86, 87}, {20}}},
      {"korvel.storage.v1.ServiceFees", {{1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}, {}}},
      // Deals and shards.
      {"korvel.storage.v1.Intent", {{14, 15, 16, 17, 70}, {}}},
      {"korvel.storage.v1.DeleteTask", {{12}, {}}},
      {"korvel.storage.v1.RepairTask", {{11}, {}}},
      // Miners, challenges, proofs.
      {"korvel.storage.v1.Miner", {{10, 16, 17, 20, 24, 43, 44}, {47}, {47}}},
      {"korvel.storage.v1.MinerDrain", {{5, 6, 7}, {}}},
      {"korvel.storage.v1.MinerV1", {{20}, {}}},
      {"korvel.storage.v1.Challenge", {{9}, {}}},
      {"korvel.storage.v1.Proof", {{8}, {}}},
      // Economy, epoch and session records.
      {"korvel.storage.v1.RewardPools", {{1, 2, 3, 4, 5, 7, 8, 9, 10, 11}, {}}},
      {"korvel.storage.v1.EmissionYearState", {{2, 3, 4, 5}, {}}},
      {"korvel.storage.v1.SolvencyBaseline", {{1}, {}}},
      {"korvel.storage.v1.Epoch", {{6}, {}}},
      {"korvel.storage.v1.EpochMiningBudget", {{2}, {}}},
      {"korvel.storage.v1.MiningRewardBucket", {{2, 3}, {}}},
      {"korvel.storage.v1.MiningRewards", {{3, 4, 5}, {}}},
      {"korvel.storage.v1.EpochWeight", {{2, 4, 5, 6, 7}, {}}},
      {"korvel.storage.v1.EpochDistribution", {{4, 5, 6}, {}}},
      {"korvel.storage.v1.DealReleaseTranche", {{3, 4}, {}}},
      {"korvel.storage.v1.DealReleaseShare", {{2, 3}, {}}},
      {"korvel.storage.v1.DataLossCompensation", {{3}, {}}},
      {"korvel.storage.v1.RepairPool", {{3}, {}}},
      {"korvel.storage.v1.UploadSession", {{5, 6, 7, 14, 15, 19, 20}, {8}}},
      {"korvel.storage.v1.UploadSessionFeeSnapshot", {{1, 2, 3, 4, 5, 6, 13}, {}}},
      // Message and query responses and typed events that carry amounts or records.
      {"korvel.storage.v1.MsgCreateIntentResponse", {{3}, {}}},
      {"korvel.storage.v1.MsgFinalizeDealResponse", {{3, 4}, {}}},
      {"korvel.storage.v1.MsgRenewDealResponse", {{4, 5}, {}}},
      {"korvel.storage.v1.MsgTerminateDealResponse", {{5, 6}, {}}},
      {"korvel.storage.v1.MsgSettleIntentResponse", {{3, 4}, {}}},
      {"korvel.storage.v1.MsgPermanentFundTopUpResponse", {{2}, {}}},
      {"korvel.storage.v1.MsgSubmitProofResponse", {{2}, {}}},
      {"korvel.storage.v1.MsgReimburseRelayerResponse", {{2}, {}}},
      {"korvel.storage.v1.MsgCompensateDataLossResponse", {{2}, {}}},
      {"korvel.storage.v1.MsgLegacyDelegateStakeResponse", {{3, 4}, {}}},
      {"korvel.storage.v1.MsgLegacyUndelegateStakeResponse", {{4}, {}}},
      {"korvel.storage.v1.MsgCompleteRepairResponse", {{3}, {}}},
      {"korvel.storage.v1.MsgCloseUploadSessionResponse", {{2, 3}, {}}},
      {"korvel.storage.v1.MsgStartMinerDrainResponse", {{3}, {}}},
      {"korvel.storage.v1.MsgCancelMinerDrainResponse", {{2}, {}}},
      {"korvel.storage.v1.MsgFundMinerDrainResponse", {{2}, {}}},
      {"korvel.storage.v1.QueryParamsResponse", {{}, {1}}},
      {"korvel.storage.v1.QueryRewardPoolsResponse", {{}, {1}}},
      {"korvel.storage.v1.QueryEpochResponse", {{}, {1}}},
      {"korvel.storage.v1.QueryMiningRewardsResponse", {{}, {1}}},
      {"korvel.storage.v1.QuerySolvencyResponse", {{1, 3, 4, 5, 8}, {}}},
      {"korvel.storage.v1.SolvencyComponent", {{2}, {}}},
      {"korvel.storage.v1.QueryMinerExitStatusResponse", {{9, 10}, {}}},
      {"korvel.storage.v1.EventIntentCreated", {{4}, {}}},
  };
  return table;
}

const Layout* layoutOf(const pb::Descriptor& d) {
  const auto& table = layouts();
  auto it = table.find(d.full_name());
  return it == table.end() ? nullptr : &it->second;
}

bool isAmountField(const pb::FieldDescriptor* f) {
  return f != nullptr && f->type() == pb::FieldDescriptor::TYPE_STRING && !f->is_repeated();
}

template <class Fn>
void forEachNested(const pb::Message& m, Fn&& fn) {
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < r.FieldSize(m, f); ++k) fn(r.GetRepeatedMessage(m, f, k));
    } else if (r.HasField(m, f)) {
      fn(r.GetMessage(m, f));
    }
  }
}

template <class Fn>
void forEachNestedMutable(pb::Message& m, Fn&& fn) {
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < r.FieldSize(m, f); ++k) fn(*r.MutableRepeatedMessage(&m, f, k));
    } else if (r.HasField(m, f)) {
      fn(*r.MutableMessage(&m, f));
    }
  }
}

// Absent amounts become "0"; never-absent nested records are created.
void fillForWire(pb::Message& m) {
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  if (const Layout* layout = layoutOf(d)) {
    for (int number : layout->amounts) {
      const pb::FieldDescriptor* f = d.FindFieldByNumber(number);
      if (isAmountField(f) && r.GetString(m, f).empty()) r.SetString(&m, f, "0");
    }
    for (int number : layout->alwaysPresent) {
      const pb::FieldDescriptor* f = d.FindFieldByNumber(number);
      if (f != nullptr && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
          !f->is_repeated()) {
        r.MutableMessage(&m, f);
      }
    }
  }
  forEachNestedMutable(m, [](pb::Message& nested) { fillForWire(nested); });
}

// After decoding: a missing never-absent record reads as one whose amounts are zero.
void completeDecoded(pb::Message& m) {
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  if (const Layout* layout = layoutOf(d)) {
    for (int number : layout->zeroWhenMissing) {
      const pb::FieldDescriptor* f = d.FindFieldByNumber(number);
      if (f != nullptr && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
          !f->is_repeated() && !r.HasField(m, f)) {
        fillForWire(*r.MutableMessage(&m, f));
      }
    }
  }
  forEachNestedMutable(m, [](pb::Message& nested) { completeDecoded(nested); });
}

}  // namespace

std::span<const int> amountFieldNumbers(const pb::Descriptor& message) {
  const Layout* layout = layoutOf(message);
  if (layout == nullptr) return {};
  return layout->amounts;
}

std::span<const int> alwaysPresentFieldNumbers(const pb::Descriptor& message) {
  const Layout* layout = layoutOf(message);
  if (layout == nullptr) return {};
  return layout->alwaysPresent;
}

Result<void> checkAmounts(const pb::Message& record) {
  const pb::Descriptor& d = *record.GetDescriptor();
  const pb::Reflection& r = *record.GetReflection();
  if (const Layout* layout = layoutOf(d)) {
    for (int number : layout->amounts) {
      const pb::FieldDescriptor* f = d.FindFieldByNumber(number);
      if (!isAmountField(f)) continue;
      std::string scratch;
      const std::string& text = r.GetStringReference(record, f, &scratch);
      if (auto amount = decodeAmount(text); !amount) return fail(std::move(amount.error()));
    }
  }
  Result<void> result;
  forEachNested(record, [&](const pb::Message& nested) {
    if (result) result = checkAmounts(nested);
  });
  return result;
}

Bytes encodeRecord(const pb::Message& record) {
  std::unique_ptr<pb::Message> copy(record.New());
  copy->CopyFrom(record);
  fillForWire(*copy);
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    copy->SerializeToCodedStream(&coded);
  }
  return toBytes(out);
}

Result<void> decodeRecord(BytesView data, pb::Message& record) {
  record.Clear();
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !record.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    record.Clear();
    return failf("decode {}: invalid protobuf encoding", record.GetDescriptor()->full_name());
  }
  if (auto checked = checkAmounts(record); !checked) {
    record.Clear();
    return checked;
  }
  completeDecoded(record);
  return {};
}

}  // namespace korvel::storage
