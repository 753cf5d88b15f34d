#include "erasure/coder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include <isa-l/erasure_code.h>

namespace korvel::erasure {
namespace {

constexpr int kMaxShards = 256;
// Bytes per ISA-L call: rows computed only to be compared stay in cache.
constexpr size_t kChunk = 64 * 1024;
// Bytes a thread takes at a time, so that a thread slowed by other work does less of the shard.
constexpr size_t kPiece = 4 * kChunk;
// Below this a second thread costs more than it saves.
constexpr size_t kSplitAbove = 1 << 20;

std::vector<uint8_t> isalTables(const Matrix& rows) {
  std::vector<uint8_t> tables(32 * rows.rows * rows.cols);
  if (!tables.empty()) {
    ec_init_tables(static_cast<int>(rows.cols), static_cast<int>(rows.rows),
                   const_cast<uint8_t*>(rows.cells.data()), tables.data());
  }
  return tables;
}

// The rows behind `tables` applied to k inputs of len bytes: the first outputs.size() rows are
// written to outputs, the rest are compared with expected.
struct RowWork {
  size_t len = 0;
  std::span<const uint8_t* const> inputs;
  const uint8_t* tables = nullptr;
  std::span<uint8_t* const> outputs;
  std::span<const uint8_t* const> expected;
};

// Threads taking pieces of one RowWork in turn. After a disagreement the written rows are still
// completed, without the compared ones.
class RowRun {
 public:
  explicit RowRun(const RowWork& work) : work_(work) {}

  void takePieces() {
    const size_t written = work_.outputs.size();
    const size_t stride = std::min(work_.len, kChunk);
    std::vector<uint8_t> scratch(work_.expected.size() * stride);
    std::vector<uint8_t*> in(work_.inputs.size());
    std::vector<uint8_t*> out(written + work_.expected.size());
    for (;;) {
      const size_t from = next_.fetch_add(kPiece, std::memory_order_relaxed);
      if (from >= work_.len) return;
      const size_t to = std::min(work_.len, from + kPiece);
      for (size_t off = from; off < to; off += kChunk) {
        const size_t checked = agree_.load(std::memory_order_relaxed) ? work_.expected.size() : 0;
        const size_t rows = written + checked;
        if (rows == 0) return;  // verify only, and already disagreeing
        const size_t n = std::min(kChunk, to - off);
        // ISA-L takes non-const pointers but only reads its inputs.
        for (size_t i = 0; i < in.size(); ++i) in[i] = const_cast<uint8_t*>(work_.inputs[i]) + off;
        for (size_t i = 0; i < written; ++i) out[i] = work_.outputs[i] + off;
        for (size_t i = 0; i < checked; ++i) out[written + i] = scratch.data() + i * stride;
        // The written rows' tables come first, so without the compared rows they go on alone.
        ec_encode_data(static_cast<int>(n), static_cast<int>(in.size()), static_cast<int>(rows),
                       const_cast<uint8_t*>(work_.tables), in.data(), out.data());
        for (size_t i = 0; i < checked; ++i) {
          if (std::memcmp(out[written + i], work_.expected[i] + off, n) != 0) {
            agree_.store(false, std::memory_order_relaxed);
            break;
          }
        }
      }
    }
  }

  bool agree() const { return agree_.load(std::memory_order_relaxed); }

 private:
  const RowWork& work_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> agree_{true};
};

// Answers whether all compared rows agree. A large shard is worked on by two threads at once:
// the code is compute-bound in ISA-L, and checking rows beside the rebuilt ones would otherwise
// make a rebuild cost half as much again as the rebuilt rows alone. The helper thread lives for
// one call only, so an idle miner keeps no threads for it.
bool applyRows(const RowWork& work) {
  if (work.outputs.size() + work.expected.size() == 0 || work.len == 0) return true;
  RowRun run(work);
  std::thread helper;
  if (work.len >= kSplitAbove && std::thread::hardware_concurrency() >= 2) {
    try {
      helper = std::thread([&] { run.takePieces(); });
    } catch (const std::system_error&) {
      // no thread to be had: this one takes every piece
    }
  }
  run.takePieces();
  if (helper.joinable()) helper.join();
  return run.agree();
}

}  // namespace

Coder::Coder(int k, int m) : k_(k), m_(m), matrix_(encodingMatrix(k, m)) {
  Matrix parity(static_cast<size_t>(m), static_cast<size_t>(k));
  std::copy(matrix_.cells.begin() + static_cast<ptrdiff_t>(k) * k, matrix_.cells.end(),
            parity.cells.begin());
  parityTables_ = isalTables(parity);
}

Result<Coder> Coder::create(int dataShards, int parityShards) {
  if (dataShards < 1) {
    return failf("erasure coder needs at least 1 data shard, got {}", dataShards);
  }
  if (parityShards < 0) {
    return failf("erasure coder needs a parity shard count of 0 or more, got {}", parityShards);
  }
  if (dataShards > kMaxShards - parityShards) {
    return failf("erasure coder takes at most {} shards, got {} data + {} parity", kMaxShards,
                 dataShards, parityShards);
  }
  return Coder(dataShards, parityShards);
}

Result<void> Coder::encode(std::span<const BytesView> data,
                           std::span<const std::span<uint8_t>> parity) const {
  if (data.size() != static_cast<size_t>(k_)) {
    return failf("encode takes {} data shards, got {}", k_, data.size());
  }
  if (parity.size() != static_cast<size_t>(m_)) {
    return failf("encode takes {} parity buffers, got {}", m_, parity.size());
  }
  const size_t len = data[0].size();
  for (size_t i = 1; i < data.size(); ++i) {
    if (data[i].size() != len) {
      return failf("shard lengths differ: shard 0 has {} bytes, shard {} has {}", len, i,
                   data[i].size());
    }
  }
  for (size_t j = 0; j < parity.size(); ++j) {
    if (parity[j].size() != len) {
      return failf("parity buffer {} has {} bytes, the data shards have {}", j, parity[j].size(),
                   len);
    }
  }
  std::vector<const uint8_t*> in(data.size());
  for (size_t i = 0; i < data.size(); ++i) in[i] = data[i].data();
  std::vector<uint8_t*> out(parity.size());
  for (size_t j = 0; j < parity.size(); ++j) out[j] = parity[j].data();
  applyRows(
      {.len = len, .inputs = in, .tables = parityTables_.data(), .outputs = out, .expected = {}});
  return {};
}

// One rebuild worked out before any byte is touched: the rows to apply to which inputs.
struct Coder::Rebuild {
  size_t len = 0;
  std::vector<size_t> fill;  // missing entries, written in this order
  std::vector<const uint8_t*> in;
  std::vector<const uint8_t*> expected;
  std::vector<uint8_t> ownTables;
  const uint8_t* tables = nullptr;

  bool apply(std::span<uint8_t* const> out) const {
    return applyRows(
        {.len = len, .inputs = in, .tables = tables, .outputs = out, .expected = expected});
  }
};

Result<Coder::Rebuild> Coder::planRebuild(std::span<const Shard> shards, bool check) const {
  const size_t n = static_cast<size_t>(k_ + m_);
  const size_t k = static_cast<size_t>(k_);
  if (shards.size() != n) {
    return failf("erasure coder for {} shards given {}", n, shards.size());
  }
  std::vector<size_t> present;
  present.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (shards[i]) present.push_back(i);
  }
  if (present.size() < k) {
    return failf("too few shards to rebuild: {} present, {} needed", present.size(), k);
  }
  Rebuild plan;
  plan.len = shards[present[0]]->size();
  for (size_t i : present) {
    if (shards[i]->size() != plan.len) {
      return failf("shard lengths differ: shard {} has {} bytes, shard {} has {}", present[0],
                   plan.len, i, shards[i]->size());
    }
  }

  // Decode from the first k present shards: their rows of the encoding matrix, inverted, give
  // the data; every other row composed with that inverse gives its shard from the same inputs.
  const std::span<const size_t> chosen(present.data(), k);
  const bool allData = chosen.back() == k - 1;
  std::vector<size_t> compare;
  for (size_t i = 0, c = 0; i < n; ++i) {
    if (c < k && chosen[c] == i) {
      ++c;
    } else if (!shards[i]) {
      plan.fill.push_back(i);
    } else if (check) {
      compare.push_back(i);
    }
  }
  if (plan.fill.empty() && compare.empty()) return plan;

  if (allData && (plan.fill.empty() || compare.empty()) &&
      plan.fill.size() + compare.size() == static_cast<size_t>(m_)) {
    plan.tables = parityTables_.data();  // every parity row, in order, all written or all compared
  } else {
    Matrix decode;
    if (!allData) {
      Matrix sub(k, k);
      for (size_t r = 0; r < k; ++r) {
        std::copy_n(matrix_.row(chosen[r]), k, sub.cells.begin() + static_cast<ptrdiff_t>(r * k));
      }
      decode = *invert(sub);  // any k rows of the code are independent
    }
    Matrix rows(plan.fill.size() + compare.size(), k);
    size_t r = 0;
    for (const auto* list : {&plan.fill, &compare}) {
      for (size_t i : *list) {
        if (allData) {
          std::copy_n(matrix_.row(i), k, rows.cells.begin() + static_cast<ptrdiff_t>(r * k));
        } else {
          for (size_t j = 0; j < k; ++j) {
            const uint8_t f = matrix_.at(i, j);
            if (f == 0) continue;
            for (size_t c = 0; c < k; ++c) rows.at(r, c) ^= gfMul(f, decode.at(j, c));
          }
        }
        ++r;
      }
    }
    plan.ownTables = isalTables(rows);
    plan.tables = plan.ownTables.data();
  }

  plan.in.resize(k);
  for (size_t c = 0; c < k; ++c) plan.in[c] = shards[chosen[c]]->data();
  plan.expected.resize(compare.size());
  for (size_t i = 0; i < compare.size(); ++i) plan.expected[i] = shards[compare[i]]->data();
  return plan;
}

Result<bool> Coder::rebuild(std::span<Shard> shards, bool check) const {
  auto plan = planRebuild(shards, check);
  if (!plan) return fail(std::move(plan.error()));
  std::vector<uint8_t*> out(plan->fill.size());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = shards[plan->fill[i]].emplace(plan->len).data();
  }
  return plan->apply(out);
}

Result<bool> Coder::reconstructAndVerify(std::span<const Shard> shards, ShardBufferPool& pool,
                                         std::vector<ShardBuffer>& rebuilt) const {
  auto plan = planRebuild(shards, true);
  if (!plan) return fail(std::move(plan.error()));
  rebuilt.clear();
  rebuilt.resize(shards.size());
  std::vector<uint8_t*> out(plan->fill.size());
  for (size_t i = 0; i < out.size(); ++i) {
    auto& buffer = rebuilt[plan->fill[i]];
    buffer = pool.acquire(plan->len);
    out[i] = buffer.data();
  }
  return plan->apply(out);
}

Result<void> Coder::reconstruct(std::span<Shard> shards) const {
  auto r = rebuild(shards, false);
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<bool> Coder::reconstructAndVerify(std::span<Shard> shards) const {
  return rebuild(shards, true);
}

Result<bool> Coder::verify(std::span<const Shard> shards) const {
  const size_t n = static_cast<size_t>(k_ + m_);
  if (shards.size() != n) {
    return failf("erasure coder for {} shards given {}", n, shards.size());
  }
  for (size_t i = 0; i < n; ++i) {
    if (!shards[i]) return failf("cannot verify: shard {} is missing", i);
  }
  const size_t len = shards[0]->size();
  for (size_t i = 1; i < n; ++i) {
    if (shards[i]->size() != len) {
      return failf("shard lengths differ: shard 0 has {} bytes, shard {} has {}", len, i,
                   shards[i]->size());
    }
  }
  std::vector<const uint8_t*> in(static_cast<size_t>(k_));
  for (size_t i = 0; i < in.size(); ++i) in[i] = shards[i]->data();
  std::vector<const uint8_t*> expected(static_cast<size_t>(m_));
  for (size_t j = 0; j < expected.size(); ++j) expected[j] = shards[in.size() + j]->data();
  return applyRows({.len = len,
                    .inputs = in,
                    .tables = parityTables_.data(),
                    .outputs = {},
                    .expected = expected});
}

namespace {

// Reconstruct's checks around one run of the coder, which answers whether the code agrees.
template <class Run>
Result<void> checkedReconstruct(size_t count, int k, int m, Run&& run) {
  if (k <= 0 || m < 0) return fail("invalid erasure policy");
  const int64_t n = static_cast<int64_t>(k) + m;
  if (static_cast<int64_t>(count) != n) {
    return failf("expected {} shards, got {}", n, count);
  }
  auto coder = Coder::create(k, m);
  if (!coder) return fail(std::move(coder.error()));
  // Rebuilding from the first k present shards and comparing every other present one with the
  // code they define is the same as verifying the completed code, without a second pass.
  Result<bool> agree = run(*coder);
  if (!agree) return fail(std::move(agree.error()));
  if (!*agree) return fail("erasure shards failed verification");
  return {};
}

}  // namespace

Result<void> Reconstruct(std::span<Shard> shards, int k, int m) {
  return checkedReconstruct(shards.size(), k, m,
                            [&](const Coder& coder) { return coder.reconstructAndVerify(shards); });
}

Result<std::vector<ShardBuffer>> Reconstruct(std::span<const Shard> shards, int k, int m,
                                             ShardBufferPool& pool) {
  std::vector<ShardBuffer> rebuilt;
  auto r = checkedReconstruct(shards.size(), k, m, [&](const Coder& coder) {
    return coder.reconstructAndVerify(shards, pool, rebuilt);
  });
  if (!r) return fail(std::move(r.error()));
  return rebuilt;
}

}  // namespace korvel::erasure
