/*
 * Implements the in-memory sink, which locks around each access, and the making of child loggers.
 */
#include "chain/logger.h"

namespace korvel::chain {

void MemoryLogSink::write(LogRecord record) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(record));
}

std::vector<LogRecord> MemoryLogSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void MemoryLogSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

Logger Logger::With(std::string key, std::string value) const {
  Logger child = *this;
  // Copies the pairs before adding one, because the parent and its other children may share the
  // old list.
  auto fields = fields_ ? std::make_shared<Fields>(*fields_) : std::make_shared<Fields>();
  fields->emplace_back(std::move(key), std::move(value));
  child.fields_ = std::move(fields);
  return child;
}

}  // namespace korvel::chain
