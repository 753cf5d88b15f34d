/*
 * Derives contexts by copying one and replacing a field, which leaves the original untouched. A
 * branch does the same, but points the copy at a cache over the parent's stores and at its own
 * event manager.
 */
#include "chain/context.h"

namespace korvel::chain {

Context::Context(std::shared_ptr<const BlockHeader> header, MultiStore& stores,
                 EventManager& events, Logger logger, bool readOnly)
    : header_(std::move(header)),
      stores_(&stores),
      events_(&events),
      logger_(std::move(logger)),
      readOnly_(readOnly) {}

Context Context::withDepth(int depth) const {
  Context c = *this;
  c.depth_ = depth;
  return c;
}

Context Context::withEvents(EventManager& events) const {
  Context c = *this;
  c.events_ = &events;
  return c;
}

Context Context::withLogger(Logger logger) const {
  Context c = *this;
  c.logger_ = std::move(logger);
  return c;
}

Branch Context::CacheContext() const { return Branch(*this); }

ScratchBranch Context::ScratchContext() const { return ScratchBranch(*this); }

Branch::Branch(const Context& parent)
    : stores_(std::make_unique<CacheMultiStore>(parent.multiStore(), parent.readOnly())),
      events_(std::make_unique<EventManager>()),
      parentEvents_(&parent.events()),
      ctx_(parent.withEvents(*events_)) {
  // The copy still holds the parent's store pointer, and writes would bypass the cache without
  // this. The cache lives on the heap, so the pointer survives a move of the Branch.
  ctx_.stores_ = stores_.get();
}

void Branch::commit() {
  stores_->write();
  // take() empties the child's list, so a later commit appends only newer events.
  parentEvents_->append(events_->take());
}

ScratchBranch::ScratchBranch(const Context& parent)
    : stores_(std::make_unique<CacheMultiStore>(parent.multiStore(), /*readOnly=*/false)),
      events_(std::make_unique<EventManager>()),
      ctx_(parent.withEvents(*events_)) {
  ctx_.stores_ = stores_.get();
  ctx_.readOnly_ = false;
}

}  // namespace korvel::chain
