/*
 * Appends arriving pieces to a partial store file and hands it over when the byte count is exact;
 * after a failure, later pieces are ignored.
 */
#include "cmd/korvel-miner/intake/shard_arrival_file.h"

#include <utility>

namespace korvel::miner {

void ShardArrivalFile::write(BytesView piece) {
  if (failed_) return;
  if (!file_) {
    auto created = store_.beginShardInPieces();
    if (!created) {
      failed_ = true;
      return;
    }
    file_.emplace(std::move(*created));
  }
  if (!file_->append(piece)) {
    failed_ = true;
    file_.reset();  // removes the partial file
    return;
  }
  written_ += piece.size();
}

std::optional<PendingShard> ShardArrivalFile::take(size_t size) {
  if (failed_ || !file_ || written_ != size) {
    file_.reset();
    return std::nullopt;
  }
  file_->startWriteBack();
  // Leaves file_ empty, which a moved-from optional would not be.
  return std::exchange(file_, std::nullopt);
}

}  // namespace korvel::miner
