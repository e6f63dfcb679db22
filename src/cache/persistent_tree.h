// An immutable (persistent) AVL tree of shared items. Every change returns a
// new tree that shares all untouched nodes with the old one (path copying),
// so a change costs O(log n) node copies and any number of older versions
// stay valid and unchanged while they are referenced. A tree value can be
// read from any number of threads at once; it is never modified in place.
//
// `Less` orders two items; lookups take a probe function returning <0, 0 or
// >0 as the node's item sorts before, equal to or after what is sought.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace fenwary::cache {

template <class T, class Less>
class PersistentTree {
 public:
  using Item = std::shared_ptr<const T>;

  PersistentTree() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // A tree holding `item`, replacing an equal item. `replaced` tells which.
  PersistentTree Insert(Item item, bool* replaced = nullptr) const {
    bool rep = false;
    PersistentTree t;
    t.root_ = InsertAt(root_, item, rep);
    t.size_ = size_ + (rep ? 0 : 1);
    if (replaced) *replaced = rep;
    return t;
  }

  // A tree without the item that `probe` matches; `erased` tells whether
  // there was one (when not, the result shares the whole old tree).
  template <class Probe>
  PersistentTree Erase(const Probe& probe, bool* erased = nullptr) const {
    bool er = false;
    PersistentTree t;
    t.root_ = EraseAt(root_, probe, er);
    t.size_ = size_ - (er ? 1 : 0);
    if (erased) *erased = er;
    return t;
  }

  // The item `probe` matches, or null.
  template <class Probe>
  const Item* Find(const Probe& probe) const {
    const Node* n = root_.get();
    while (n) {
      int c = probe(*n->item);
      if (c == 0) return &n->item;
      n = c > 0 ? n->left.get() : n->right.get();
    }
    return nullptr;
  }

  // Calls fn(item) in ascending order; fn returns false to stop.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    ForEachFrom([](const T&) { return 1; }, fn);
  }

  // Calls fn(item) in ascending order from the first item not sorting before
  // what `probe` seeks; fn returns false to stop.
  template <class Probe, class Fn>
  void ForEachFrom(const Probe& probe, Fn&& fn) const {
    std::vector<const Node*> stack;
    stack.reserve(2 * Height(root_) + 2);
    // Descend to the lower bound, keeping the nodes still to visit.
    for (const Node* n = root_.get(); n;) {
      if (probe(*n->item) < 0) {
        n = n->right.get();
      } else {
        stack.push_back(n);
        n = n->left.get();
      }
    }
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      if (!fn(n->item)) return;
      for (const Node* c = n->right.get(); c; c = c->left.get()) stack.push_back(c);
    }
  }

  // Height of the tree (for tests of the balance).
  int height() const { return Height(root_); }

 private:
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  struct Node {
    Item item;
    NodePtr left, right;
    int height;
    Node(Item i, NodePtr l, NodePtr r)
        : item(std::move(i)), left(std::move(l)), right(std::move(r)),
          height(1 + std::max(Height(left), Height(right))) {}
  };

  static int Height(const NodePtr& n) { return n ? n->height : 0; }

  static NodePtr Make(Item item, NodePtr l, NodePtr r) {
    return std::make_shared<const Node>(std::move(item), std::move(l), std::move(r));
  }

  // A balanced node from an item and two subtrees whose heights differ by at
  // most two.
  static NodePtr Balance(const Item& item, const NodePtr& l, const NodePtr& r) {
    int hl = Height(l), hr = Height(r);
    if (hl > hr + 1) {
      if (Height(l->left) >= Height(l->right)) {
        return Make(l->item, l->left, Make(item, l->right, r));
      }
      return Make(l->right->item, Make(l->item, l->left, l->right->left),
                  Make(item, l->right->right, r));
    }
    if (hr > hl + 1) {
      if (Height(r->right) >= Height(r->left)) {
        return Make(r->item, Make(item, l, r->left), r->right);
      }
      return Make(r->left->item, Make(item, l, r->left->left),
                  Make(r->item, r->left->right, r->right));
    }
    return Make(item, l, r);
  }

  static NodePtr InsertAt(const NodePtr& n, const Item& item, bool& replaced) {
    if (!n) return Make(item, nullptr, nullptr);
    Less less;
    if (less(*item, *n->item)) return Balance(n->item, InsertAt(n->left, item, replaced), n->right);
    if (less(*n->item, *item)) return Balance(n->item, n->left, InsertAt(n->right, item, replaced));
    replaced = true;
    return Make(item, n->left, n->right);
  }

  static NodePtr RemoveMin(const NodePtr& n, Item& min) {
    if (!n->left) {
      min = n->item;
      return n->right;
    }
    return Balance(n->item, RemoveMin(n->left, min), n->right);
  }

  template <class Probe>
  static NodePtr EraseAt(const NodePtr& n, const Probe& probe, bool& erased) {
    if (!n) return n;
    int c = probe(*n->item);
    if (c > 0) {
      NodePtr l = EraseAt(n->left, probe, erased);
      return erased ? Balance(n->item, l, n->right) : n;
    }
    if (c < 0) {
      NodePtr r = EraseAt(n->right, probe, erased);
      return erased ? Balance(n->item, n->left, r) : n;
    }
    erased = true;
    if (!n->left) return n->right;
    if (!n->right) return n->left;
    Item min;
    NodePtr r = RemoveMin(n->right, min);
    return Balance(min, n->left, r);
  }

  NodePtr root_;
  size_t size_ = 0;
};

}  // namespace fenwary::cache
