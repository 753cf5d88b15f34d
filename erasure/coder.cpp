#include "erasure/coder.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include <isa-l/erasure_code.h>

namespace korvel::erasure {
namespace {

constexpr int kMaxShards = 256;
// Bytes per ISA-L call: rows computed only to be compared stay in cache.
constexpr size_t kChunk = 64 * 1024;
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

// Applies the rows behind `tables` to k inputs over bytes [from, to): the first outputs.size()
// rows are written to outputs, the rest are compared with expected. Answers whether all compared
// rows agree; after a disagreement the written rows are still completed.
bool applyRowsOver(size_t from, size_t to, std::span<const uint8_t* const> inputs,
                   const uint8_t* tables, std::span<uint8_t* const> outputs,
                   std::span<const uint8_t* const> expected) {
  const int k = static_cast<int>(inputs.size());
  const size_t written = outputs.size();
  size_t checked = expected.size();
  const size_t stride = std::min(to - from, kChunk);
  std::vector<uint8_t> scratch(checked * stride);
  std::vector<uint8_t*> in(inputs.size());
  std::vector<uint8_t*> out(written + checked);
  bool agree = true;
  for (size_t off = from; off < to; off += kChunk) {
    const size_t n = std::min(kChunk, to - off);
    // ISA-L takes non-const pointers but only reads its inputs.
    for (size_t i = 0; i < in.size(); ++i) in[i] = const_cast<uint8_t*>(inputs[i]) + off;
    for (size_t i = 0; i < written; ++i) out[i] = outputs[i] + off;
    for (size_t i = 0; i < checked; ++i) out[written + i] = scratch.data() + i * stride;
    const size_t rows = written + checked;
    if (rows == 0) break;
    ec_encode_data(static_cast<int>(n), k, static_cast<int>(rows), const_cast<uint8_t*>(tables),
                   in.data(), out.data());
    for (size_t i = 0; i < checked; ++i) {
      if (std::memcmp(out[written + i], expected[i] + off, n) != 0) {
        agree = false;
        checked = 0;  // the written rows' tables come first, so they go on alone
        break;
      }
    }
  }
  return agree;
}

// The same over all len bytes. A large shard is split in two halves done at once on two cores:
// the code is compute-bound in ISA-L, and checking rows beside the rebuilt ones would otherwise
// make a rebuild cost half as much again as the rebuilt rows alone.
bool applyRows(size_t len, std::span<const uint8_t* const> inputs, const uint8_t* tables,
               std::span<uint8_t* const> outputs, std::span<const uint8_t* const> expected) {
  if (outputs.size() + expected.size() == 0 || len == 0) return true;
  if (len < kSplitAbove || std::thread::hardware_concurrency() < 2) {
    return applyRowsOver(0, len, inputs, tables, outputs, expected);
  }
  const size_t half = (len / 2 + kChunk - 1) / kChunk * kChunk;
  bool secondAgrees = true;
  std::thread second;
  try {
    second = std::thread(
        [&] { secondAgrees = applyRowsOver(half, len, inputs, tables, outputs, expected); });
  } catch (const std::system_error&) {
    return applyRowsOver(0, len, inputs, tables, outputs, expected);  // no thread to be had
  }
  const bool firstAgrees = applyRowsOver(0, half, inputs, tables, outputs, expected);
  second.join();
  return firstAgrees && secondAgrees;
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
  applyRows(len, in, parityTables_.data(), out, {});
  return {};
}

Result<bool> Coder::rebuild(std::span<Shard> shards, bool check) const {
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
  const size_t len = shards[present[0]]->size();
  for (size_t i : present) {
    if (shards[i]->size() != len) {
      return failf("shard lengths differ: shard {} has {} bytes, shard {} has {}", present[0], len,
                   i, shards[i]->size());
    }
  }

  // Decode from the first k present shards: their rows of the encoding matrix, inverted, give
  // the data; every other row composed with that inverse gives its shard from the same inputs.
  const std::span<const size_t> chosen(present.data(), k);
  const bool allData = chosen.back() == k - 1;
  std::vector<size_t> fill;
  std::vector<size_t> compare;
  for (size_t i = 0, c = 0; i < n; ++i) {
    if (c < k && chosen[c] == i) {
      ++c;
    } else if (!shards[i]) {
      fill.push_back(i);
    } else if (check) {
      compare.push_back(i);
    }
  }
  if (fill.empty() && compare.empty()) return true;

  std::vector<uint8_t> ownTables;
  const uint8_t* tables = nullptr;
  if (allData && (fill.empty() || compare.empty()) &&
      fill.size() + compare.size() == static_cast<size_t>(m_)) {
    tables = parityTables_.data();  // every parity row, in order, all written or all compared
  } else {
    Matrix decode;
    if (!allData) {
      Matrix sub(k, k);
      for (size_t r = 0; r < k; ++r) {
        std::copy_n(matrix_.row(chosen[r]), k, sub.cells.begin() + static_cast<ptrdiff_t>(r * k));
      }
      decode = *invert(sub);  // any k rows of the code are independent
    }
    Matrix rows(fill.size() + compare.size(), k);
    size_t r = 0;
    for (const auto* list : {&fill, &compare}) {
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
    ownTables = isalTables(rows);
    tables = ownTables.data();
  }

  std::vector<const uint8_t*> in(k);
  for (size_t c = 0; c < k; ++c) in[c] = shards[chosen[c]]->data();
  std::vector<uint8_t*> out(fill.size());
  for (size_t i = 0; i < fill.size(); ++i) {
    shards[fill[i]].emplace(len);
    out[i] = shards[fill[i]]->data();
  }
  std::vector<const uint8_t*> expected(compare.size());
  for (size_t i = 0; i < compare.size(); ++i) expected[i] = shards[compare[i]]->data();
  return applyRows(len, in, tables, out, expected);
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
  return applyRows(len, in, parityTables_.data(), {}, expected);
}

Result<void> Reconstruct(std::span<Shard> shards, int k, int m) {
  if (k <= 0 || m < 0) return fail("invalid erasure policy");
  const int64_t n = static_cast<int64_t>(k) + m;
  if (static_cast<int64_t>(shards.size()) != n) {
    return failf("expected {} shards, got {}", n, shards.size());
  }
  auto coder = Coder::create(k, m);
  if (!coder) return fail(std::move(coder.error()));
  // Rebuilding from the first k present shards and comparing every other present one with the
  // code they define is the same as verifying the completed code, without a second pass.
  auto agree = coder->reconstructAndVerify(shards);
  if (!agree) return fail(std::move(agree.error()));
  if (!*agree) return fail("erasure shards failed verification");
  return {};
}

}  // namespace korvel::erasure
