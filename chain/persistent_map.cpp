#include "chain/persistent_map.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace korvel::chain {

// An AVL tree updated by path copying: a write makes new nodes from the root down to the
// changed key and shares every other node with the older versions. Nodes are reference counted
// by hand (atomically: snapshots are read from query threads) because key and value bytes are
// allocated with the node.
using Node = PersistentMap::Entry;

struct PersistentMapAccess {
  static const Node* retain(const Node* n) {
    if (n != nullptr) n->refs_.fetch_add(1, std::memory_order_relaxed);
    return n;
  }

  static void release(const Node* n) {
    // Iterative along one side so that freeing a long chain does not recurse deeply.
    while (n != nullptr) {
      if (n->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      const Node* left = n->left_;
      const Node* right = n->right_;
      n->~Node();
      ::operator delete(const_cast<Node*>(n));
      release(left);
      n = right;
    }
  }

  static int height(const Node* n) { return n ? n->height_ : 0; }

  // A node with the given payload; takes over one reference to each child.
  static const Node* make(BytesView key, BytesView value, bool tombstone, const Node* left,
                          const Node* right) {
    if (key.size() > UINT32_MAX || value.size() > UINT32_MAX) {
      throw std::length_error("store entry too large");
    }
    void* mem = ::operator new(sizeof(Node) + key.size() + value.size());
    Node* n = new (mem) Node();
    n->keyLen_ = static_cast<uint32_t>(key.size());
    n->valueLen_ = static_cast<uint32_t>(value.size());
    n->tombstone_ = tombstone;
    if (!key.empty()) std::memcpy(n->bytes(), key.data(), key.size());
    if (!value.empty()) std::memcpy(n->bytes() + key.size(), value.data(), value.size());
    n->left_ = left;
    n->right_ = right;
    n->height_ = static_cast<uint8_t>(1 + std::max(height(left), height(right)));
    return n;
  }

  // A copy of n's payload over new children (one reference to each taken over).
  static const Node* remake(const Node* n, const Node* left, const Node* right) {
    return make(n->key(), n->value(), n->tombstone_, left, right);
  }

  // Rebalances a node with n's payload over left and right (references taken over).
  static const Node* balance(const Node* n, const Node* left, const Node* right) {
    int hl = height(left);
    int hr = height(right);
    if (hl > hr + 1) {
      const Node* out;
      if (height(left->left_) >= height(left->right_)) {
        out = remake(left, retain(left->left_), remake(n, retain(left->right_), right));
      } else {
        const Node* lr = left->right_;
        out = remake(lr, remake(left, retain(left->left_), retain(lr->left_)),
                     remake(n, retain(lr->right_), right));
      }
      release(left);
      return out;
    }
    if (hr > hl + 1) {
      const Node* out;
      if (height(right->right_) >= height(right->left_)) {
        out = remake(right, remake(n, left, retain(right->left_)), retain(right->right_));
      } else {
        const Node* rl = right->left_;
        out = remake(rl, remake(n, left, retain(rl->left_)),
                     remake(right, retain(rl->right_), retain(right->right_)));
      }
      release(right);
      return out;
    }
    return remake(n, left, right);
  }

  // The new version of the subtree n (n itself is left as it was).
  static const Node* insert(const Node* n, BytesView key, BytesView value, bool tombstone,
                            bool& added) {
    if (n == nullptr) {
      added = true;
      return make(key, value, tombstone, nullptr, nullptr);
    }
    int c = compareBytes(key, n->key());
    if (c < 0) return balance(n, insert(n->left_, key, value, tombstone, added), retain(n->right_));
    if (c > 0) return balance(n, retain(n->left_), insert(n->right_, key, value, tombstone, added));
    return make(key, value, tombstone, retain(n->left_), retain(n->right_));
  }

  // The subtree n without its least node, whose payload holder is put in min (a reference).
  static const Node* removeMin(const Node* n, const Node*& min) {
    if (n->left_ == nullptr) {
      min = retain(n);
      return retain(n->right_);
    }
    return balance(n, removeMin(n->left_, min), retain(n->right_));
  }

  // The new version of n without key, or null with removed false when key is absent (then
  // nothing was made).
  static const Node* erase(const Node* n, BytesView key, bool& removed) {
    if (n == nullptr) return nullptr;
    int c = compareBytes(key, n->key());
    if (c < 0) {
      const Node* left = erase(n->left_, key, removed);
      return removed ? balance(n, left, retain(n->right_)) : nullptr;
    }
    if (c > 0) {
      const Node* right = erase(n->right_, key, removed);
      return removed ? balance(n, retain(n->left_), right) : nullptr;
    }
    removed = true;
    if (n->left_ == nullptr) return retain(n->right_);
    if (n->right_ == nullptr) return retain(n->left_);
    const Node* min = nullptr;
    const Node* right = removeMin(n->right_, min);
    const Node* out = balance(min, retain(n->left_), right);
    release(min);
    return out;
  }
};

using A = PersistentMapAccess;

int compareBytes(BytesView a, BytesView b) {
  size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

PersistentMap::PersistentMap(const PersistentMap& o) : root_(A::retain(o.root_)), size_(o.size_) {}

PersistentMap::PersistentMap(PersistentMap&& o) noexcept
    : root_(std::exchange(o.root_, nullptr)), size_(std::exchange(o.size_, 0)) {}

PersistentMap& PersistentMap::operator=(PersistentMap o) noexcept {
  std::swap(root_, o.root_);
  std::swap(size_, o.size_);
  return *this;
}

PersistentMap::~PersistentMap() { A::release(root_); }

const PersistentMap::Entry* PersistentMap::find(BytesView key) const {
  const Node* n = root_;
  while (n != nullptr) {
    int c = compareBytes(key, n->key());
    if (c == 0) return n;
    n = c < 0 ? n->left_ : n->right_;
  }
  return nullptr;
}

void PersistentMap::insert(BytesView key, BytesView value, bool tombstone) {
  bool added = false;
  const Node* root = A::insert(root_, key, value, tombstone, added);
  A::release(root_);
  root_ = root;
  if (added) ++size_;
}

bool PersistentMap::erase(BytesView key) {
  bool removed = false;
  const Node* root = A::erase(root_, key, removed);
  if (!removed) return false;
  A::release(root_);
  root_ = root;
  --size_;
  return true;
}

void PersistentMap::clear() {
  A::release(root_);
  root_ = nullptr;
  size_ = 0;
}

PersistentMapCursor::PersistentMapCursor(const PersistentMap& map, BytesView start, BytesView end)
    : snapshot_(map), end_(end.begin(), end.end()) {
  // Lower bound of start: every node passed on the way left is a later candidate.
  const Node* n = snapshot_.root_;
  while (n != nullptr) {
    if (compareBytes(n->key(), start) >= 0) {
      stack_.push_back(n);
      n = n->left_;
    } else {
      n = n->right_;
    }
  }
}

bool PersistentMapCursor::valid() const {
  if (stack_.empty()) return false;
  return end_.empty() || compareBytes(stack_.back()->key(), end_) < 0;
}

void PersistentMapCursor::next() {
  const Node* n = stack_.back();
  stack_.pop_back();
  for (n = n->right_; n != nullptr; n = n->left_) stack_.push_back(n);
}

}  // namespace korvel::chain
