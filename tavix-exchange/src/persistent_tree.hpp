// A persistent sequence held in a B+ tree of shared nodes. Copies share every node; a change
// copies only the nodes on its path that another copy still holds and changes the others in
// place. Every node keeps the combined summary of the items below it, so a fold or a search over
// any range takes time logarithmic in the length of the sequence.
//
// Traits name the item and its summary: `Summary{}` is the summary of nothing,
// `summarize(item)` that of one item, and `combine(left, right)` joins two summaries of adjacent
// ranges (it must be associative, but need not commute).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tavix_platform/invariant.hpp"

namespace tavix_exchange::detail {

inline constexpr std::size_t TREE_NODE_CAPACITY = 32;

template <typename Traits> struct TreeNode {
  typename Traits::Summary summary{};
  // Items below this node.
  std::size_t size = 0;
  // Items of a leaf, children of a branch.
  std::uint32_t count = 0;
  bool leaf = true;
};

template <typename Traits> struct TreeLeaf : TreeNode<Traits> {
  std::array<typename Traits::Item, TREE_NODE_CAPACITY> items{};
};

// A branch keeps each child's summary and size next to its handle, so that a descent reads one
// node per level.
template <typename Traits> struct TreeChild {
  std::shared_ptr<TreeNode<Traits>> node;
  typename Traits::Summary summary{};
  std::size_t size = 0;
};

template <typename Traits> struct TreeBranch : TreeNode<Traits> {
  TreeBranch() { this->leaf = false; }
  std::array<TreeChild<Traits>, TREE_NODE_CAPACITY> children{};
  // The summary and the items of children [0, k] at k: a fold from the start reads one summary
  // per level, a position is found by halves, and a change refreshes only the children from
  // the one it changed.
  std::array<typename Traits::Summary, TREE_NODE_CAPACITY> prefixes{};
  std::array<std::size_t, TREE_NODE_CAPACITY> prefix_sizes{};
};

// The operations take the root handle the sequence is kept in; an empty handle is the empty
// sequence.
template <typename Traits> struct PersistentTree {
  using Item = typename Traits::Item;
  using Summary = typename Traits::Summary;
  using Node = TreeNode<Traits>;
  using Leaf = TreeLeaf<Traits>;
  using Child = TreeChild<Traits>;
  using Branch = TreeBranch<Traits>;
  using Root = std::shared_ptr<Node>;
  static constexpr std::size_t CAPACITY = TREE_NODE_CAPACITY;

  static std::size_t size(const Root& root) { return root ? root->size : 0; }
  static Summary summary(const Root& root) { return root ? root->summary : Summary{}; }

  static const Item& at(const Root& root, std::size_t index) {
    TAVIX_INVARIANT(index < size(root), "item {} of a sequence of {}", index, size(root));
    const Node* node = root.get();
    while (!node->leaf) {
      const Branch& branch = as_branch(*node);
      node = branch.children[child_containing(branch, index)].node.get();
    }
    return as_leaf(*node).items[index];
  }

  // The last item, or null for the empty sequence.
  static const Item* back(const Root& root) { return last_item(root.get()); }

  // The summary of the items [begin, end).
  static Summary fold(const Root& root, std::size_t begin, std::size_t end) {
    return fold_part<WholeSummary>(root, begin, end);
  }

  // The fold of one part of the summary over [begin, end): `Part::of` takes it from a summary or
  // an item, `Part::join` joins two, and `Part::Value{}` is that of nothing. Cheaper than the
  // whole summary where only the part is needed.
  template <typename Part>
  static typename Part::Value fold_part(const Root& root, std::size_t begin, std::size_t end) {
    typename Part::Value folded{};
    if (begin < end)
      fold_node<Part>(*root, begin, end, folded);
    return folded;
  }

  // The first index i at or after `begin` at which `holds(fold(begin, i + 1))` is true, or the
  // size when there is none. `holds` must stay true once it is true as the range grows.
  template <typename Predicate>
  static std::size_t find_first(const Root& root, std::size_t begin, Predicate&& holds) {
    if (begin >= size(root))
      return size(root);
    Summary folded{};
    return search(*root, begin, folded, holds).value_or(size(root));
  }

  // The first item at which `item_holds` is true, with its index and the item before it (null
  // at the start); the item is null when there is none. `item_holds` must stay true once true
  // along the sequence, and `node_holds(summary)` must tell whether it holds for the last item
  // of a node (so that it, too, stays true once true from node to node).
  struct Found {
    std::size_t index;
    const Item* item;
    const Item* previous;
  };
  template <typename NodeHolds, typename ItemHolds>
  static Found first_where(const Root& root, NodeHolds&& node_holds, ItemHolds&& item_holds) {
    if (!root)
      return {0, nullptr, nullptr};
    const Node* node = root.get();
    // The subtree just before the path, whose last item precedes the leaf's first.
    const Node* left = nullptr;
    std::size_t index = 0;
    // Both predicates only turn true along the sequence, so each node is searched by halves;
    // the last child is taken when no other holds.
    while (!node->leaf) {
      const Branch& branch = as_branch(*node);
      const std::uint32_t child = first_holding(node->count - 1, [&](std::uint32_t at) {
        return node_holds(branch.children[at].summary);
      });
      for (std::uint32_t before = 0; before < child; ++before)
        index += branch.children[before].size;
      if (child > 0)
        left = branch.children[child - 1].node.get();
      node = branch.children[child].node.get();
    }
    const Leaf& leaf = as_leaf(*node);
    const std::uint32_t position =
        first_holding(node->count, [&](std::uint32_t at) { return item_holds(leaf.items[at]); });
    const Item* item = position < node->count ? &leaf.items[position] : nullptr;
    const Item* previous = position > 0 ? &leaf.items[position - 1] : last_item(left);
    return {index + position, item, previous};
  }

  // As first_where, for a node test that holds of every node holding an item that passes and of
  // none before (but perhaps not of later nodes): nodes are tried in order. The item before is
  // not given.
  template <typename NodeHolds, typename ItemHolds>
  static Found first_where_in_order(const Root& root, NodeHolds&& node_holds,
                                    ItemHolds&& item_holds) {
    if (!root)
      return {0, nullptr, nullptr};
    const Node* node = root.get();
    std::size_t index = 0;
    while (!node->leaf) {
      const Branch& branch = as_branch(*node);
      std::uint32_t child = 0;
      while (child < node->count && !node_holds(branch.children[child].summary))
        index += branch.children[child++].size;
      if (child == node->count)
        return {index, nullptr, nullptr};
      node = branch.children[child].node.get();
    }
    const Leaf& leaf = as_leaf(*node);
    for (std::uint32_t position = 0; position < node->count; ++position) {
      if (item_holds(leaf.items[position]))
        return {index + position, &leaf.items[position], nullptr};
    }
    return {index + node->count, nullptr, nullptr};
  }

  template <typename Visitor> static void for_each(const Root& root, Visitor&& visit) {
    if (root)
      visit_node(*root, visit);
  }

  static void insert(Root& root, std::size_t index, const Item& item) {
    TAVIX_INVARIANT(index <= size(root), "insert at {} into a sequence of {}", index, size(root));
    if (!root) {
      auto leaf = std::make_shared<Leaf>();
      leaf->items[0] = item;
      leaf->count = 1;
      refresh(*leaf);
      root = std::move(leaf);
      return;
    }
    Root split = insert_into(root, index, item);
    if (!split)
      return;
    auto branch = std::make_shared<Branch>();
    branch->children[0] = child_of(std::move(root));
    branch->children[1] = child_of(std::move(split));
    branch->count = 2;
    refresh(*branch);
    root = std::move(branch);
  }

  static void erase(Root& root, std::size_t index) {
    TAVIX_INVARIANT(index < size(root), "erase {} of a sequence of {}", index, size(root));
    erase_from(root, index);
    if (root->size == 0) {
      root.reset();
      return;
    }
    // A branch left with one child gives the tree back a level.
    while (!root->leaf && root->count == 1) {
      Root child = as_branch(*root).children[0].node;
      root = std::move(child);
    }
  }

  static void assign(Root& root, std::size_t index, const Item& item) {
    TAVIX_INVARIANT(index < size(root), "assign {} of a sequence of {}", index, size(root));
    assign_in(root, index, item);
  }

  // Replaces the items [begin, end) with `items`.
  static void splice(Root& root, std::size_t begin, std::size_t end, std::span<const Item> items) {
    TAVIX_INVARIANT(begin <= end && end <= size(root), "splice [{}, {}) of a sequence of {}", begin,
                    end, size(root));
    if (root && fits_in_leaf(*root, begin, end, items.size())) {
      splice_in_leaf(root, begin, end, items);
      return;
    }
    const std::size_t kept = std::min(end - begin, items.size());
    for (std::size_t index = 0; index < kept; ++index)
      assign(root, begin + index, items[index]);
    for (std::size_t index = kept; index < items.size(); ++index)
      insert(root, begin + index, items[index]);
    for (std::size_t index = begin + kept; index < end; ++index)
      erase(root, begin + kept);
  }

private:
  static const Leaf& as_leaf(const Node& node) { return static_cast<const Leaf&>(node); }
  static const Branch& as_branch(const Node& node) { return static_cast<const Branch&>(node); }
  static Leaf& as_leaf(Node& node) { return static_cast<Leaf&>(node); }
  static Branch& as_branch(Node& node) { return static_cast<Branch&>(node); }

  static Child child_of(Root node) {
    Child child{std::move(node), {}, 0};
    sync(child);
    return child;
  }
  static void sync(Child& child) {
    child.summary = child.node->summary;
    child.size = child.node->size;
  }

  // The node behind the handle, copied first when another sequence shares it.
  static Node& writable(Root& slot) {
    if (slot.use_count() != 1) {
      if (slot->leaf)
        slot = std::make_shared<Leaf>(as_leaf(*slot));
      else
        slot = std::make_shared<Branch>(as_branch(*slot));
    }
    return *slot;
  }

  static void refresh(Leaf& leaf) {
    leaf.size = leaf.count;
    // Traits may fold a run of items in one pass, to the same summary.
    if constexpr (requires(std::span<const Item> items) { Traits::summarize_all(items); }) {
      leaf.summary = Traits::summarize_all(std::span<const Item>(leaf.items.data(), leaf.count));
      return;
    }
    Summary summary{};
    for (std::uint32_t index = 0; index < leaf.count; ++index)
      summary = Traits::combine(summary, Traits::summarize(leaf.items[index]));
    leaf.summary = summary;
  }

  // Children before `from` are as they were.
  static void refresh(Branch& branch, std::uint32_t from = 0) {
    Summary summary = from > 0 ? branch.prefixes[from - 1] : Summary{};
    std::size_t items = from > 0 ? branch.prefix_sizes[from - 1] : 0;
    for (std::uint32_t index = from; index < branch.count; ++index) {
      summary = Traits::combine(summary, branch.children[index].summary);
      items += branch.children[index].size;
      branch.prefixes[index] = summary;
      branch.prefix_sizes[index] = items;
    }
    branch.summary = summary;
    branch.size = items;
  }

  // The first of [0, count) at which `holds` is true, or count; `holds` turns true only once.
  template <typename Holds> static std::uint32_t first_holding(std::uint32_t count, Holds&& holds) {
    std::uint32_t low = 0;
    std::uint32_t high = count;
    while (low < high) {
      const std::uint32_t middle = low + (high - low) / 2;
      if (holds(middle))
        high = middle;
      else
        low = middle + 1;
    }
    return low;
  }

  static const Item* last_item(const Node* node) {
    if (!node)
      return nullptr;
    while (!node->leaf)
      node = as_branch(*node).children[node->count - 1].node.get();
    return &as_leaf(*node).items[node->count - 1];
  }

  struct WholeSummary {
    using Value = Summary;
    static const Summary& of(const Summary& summary) { return summary; }
    static Summary of(const Item& item) { return Traits::summarize(item); }
    static Summary join(const Summary& left, const Summary& right) {
      return Traits::combine(left, right);
    }
  };

  template <typename Part>
  static void fold_node(const Node& node, std::size_t begin, std::size_t end,
                        typename Part::Value& folded) {
    if (begin == 0 && end == node.size) {
      folded = Part::join(folded, Part::of(node.summary));
      return;
    }
    if (node.leaf) {
      const Leaf& leaf = as_leaf(node);
      for (std::size_t index = begin; index < end; ++index)
        folded = Part::join(folded, Part::of(leaf.items[index]));
      return;
    }
    const Branch& branch = as_branch(node);
    std::size_t offset = 0;
    std::uint32_t index = 0;
    if (begin == 0) {
      // The children wholly inside, at once.
      std::size_t relative = end;
      const std::uint32_t partial = child_containing(branch, relative);
      if (partial > 0) {
        folded = Part::join(folded, Part::of(branch.prefixes[partial - 1]));
        offset = end - relative;
        index = partial;
      }
    }
    for (; index < node.count && offset < end; ++index) {
      const Child& child = branch.children[index];
      const std::size_t child_end = offset + child.size;
      if (child_end <= begin) {
        offset = child_end;
        continue;
      }
      if (begin <= offset && child_end <= end)
        folded = Part::join(folded, Part::of(child.summary));
      else
        fold_node<Part>(*child.node, std::max(begin, offset) - offset,
                        std::min(end, child_end) - offset, folded);
      offset = child_end;
    }
  }

  template <typename Predicate>
  static std::optional<std::size_t> search(const Node& node, std::size_t begin, Summary& folded,
                                           Predicate& holds) {
    if (node.leaf) {
      const Leaf& leaf = as_leaf(node);
      for (std::size_t index = begin; index < node.count; ++index) {
        Summary next = Traits::combine(folded, Traits::summarize(leaf.items[index]));
        if (holds(next))
          return index;
        folded = next;
      }
      return std::nullopt;
    }
    const Branch& branch = as_branch(node);
    std::size_t offset = 0;
    for (std::uint32_t index = 0; index < node.count; ++index) {
      const Child& child = branch.children[index];
      const std::size_t child_end = offset + child.size;
      if (child_end <= begin) {
        offset = child_end;
        continue;
      }
      if (begin <= offset) {
        Summary next = Traits::combine(folded, child.summary);
        if (!holds(next)) {
          folded = next;
          offset = child_end;
          continue;
        }
      }
      if (auto found = search(*child.node, begin > offset ? begin - offset : 0, folded, holds))
        return offset + *found;
      offset = child_end;
    }
    return std::nullopt;
  }

  template <typename Visitor> static void visit_node(const Node& node, Visitor& visit) {
    if (node.leaf) {
      const Leaf& leaf = as_leaf(node);
      for (std::uint32_t index = 0; index < node.count; ++index)
        visit(leaf.items[index]);
      return;
    }
    const Branch& branch = as_branch(node);
    for (std::uint32_t index = 0; index < node.count; ++index)
      visit_node(*branch.children[index].node, visit);
  }

  // Puts `entry` at `index` of a full array of entries, moving the upper part into `right`. An
  // entry in the upper half splits the array where it goes, so that a sequence that grows near
  // its end keeps its nodes nearly full.
  template <typename Entry>
  static void split_insert(std::array<Entry, CAPACITY>& left, std::uint32_t& left_count,
                           std::array<Entry, CAPACITY>& right, std::uint32_t& right_count,
                           std::size_t index, Entry entry) {
    const std::size_t keep = std::max(index, CAPACITY / 2);
    right_count = 0;
    for (std::size_t moved = keep; moved < CAPACITY; ++moved) {
      right[right_count++] = std::move(left[moved]);
      left[moved] = Entry{};
    }
    left_count = static_cast<std::uint32_t>(keep);
    if (index <= keep && index < CAPACITY)
      insert_entry(left, left_count, index, std::move(entry));
    else
      insert_entry(right, right_count, index - keep, std::move(entry));
  }

  template <typename Entry>
  static void insert_entry(std::array<Entry, CAPACITY>& entries, std::uint32_t& count,
                           std::size_t index, Entry entry) {
    for (std::size_t moved = count; moved > index; --moved)
      entries[moved] = std::move(entries[moved - 1]);
    entries[index] = std::move(entry);
    ++count;
  }

  template <typename Entry>
  static void erase_entry(std::array<Entry, CAPACITY>& entries, std::uint32_t& count,
                          std::size_t index) {
    for (std::size_t moved = index; moved + 1 < count; ++moved)
      entries[moved] = std::move(entries[moved + 1]);
    --count;
    entries[count] = Entry{};
  }

  // The child that holds the range [begin, end) if any does, with the range made relative to
  // it; an empty range on a boundary goes where an insert would.
  static std::uint32_t child_for_range(const Branch& branch, std::size_t& begin, std::size_t& end) {
    for (std::uint32_t child = 0;; ++child) {
      const std::size_t child_size = branch.children[child].size;
      if (begin < child_size || child + 1 == branch.count ||
          (begin == child_size && begin == end && !is_full_leaf(branch.children[child])))
        return child;
      begin -= child_size;
      end -= child_size;
    }
  }

  // An insert on the boundary of two children goes to the end of the first, unless that is a
  // full leaf, which would split off a leaf of one item in the middle of the sequence.
  static bool is_full_leaf(const Child& child) {
    return child.size >= CAPACITY && child.node->leaf;
  }

  // Whether [begin, end) lies in one leaf that keeps between one and CAPACITY items when the
  // range is replaced by `replacement` items.
  static bool fits_in_leaf(const Node& root, std::size_t begin, std::size_t end,
                           std::size_t replacement) {
    const Node* node = &root;
    while (!node->leaf) {
      const Branch& branch = as_branch(*node);
      node = branch.children[child_for_range(branch, begin, end)].node.get();
    }
    if (end > node->count)
      return false;
    const std::size_t count = node->count - (end - begin) + replacement;
    return count > 0 && count <= CAPACITY;
  }

  static void splice_in_leaf(Root& slot, std::size_t begin, std::size_t end,
                             std::span<const Item> items) {
    Node& node = writable(slot);
    if (!node.leaf) {
      Branch& branch = as_branch(node);
      const std::uint32_t child = child_for_range(branch, begin, end);
      splice_in_leaf(branch.children[child].node, begin, end, items);
      sync(branch.children[child]);
      refresh(branch, child);
      return;
    }
    Leaf& leaf = as_leaf(node);
    const std::size_t removed = end - begin;
    const std::size_t count = node.count;
    const std::size_t new_count = count - removed + items.size();
    if (items.size() > removed) {
      for (std::size_t moved = count; moved > end; --moved)
        leaf.items[moved - 1 + items.size() - removed] = std::move(leaf.items[moved - 1]);
    } else if (items.size() < removed) {
      for (std::size_t moved = end; moved < count; ++moved)
        leaf.items[moved - removed + items.size()] = std::move(leaf.items[moved]);
      for (std::size_t cleared = new_count; cleared < count; ++cleared)
        leaf.items[cleared] = Item{};
    }
    std::ranges::copy(items, leaf.items.begin() + static_cast<std::ptrdiff_t>(begin));
    node.count = static_cast<std::uint32_t>(new_count);
    refresh(leaf);
  }

  // The index of the child where an insert at `index` goes, and `index` made relative to it.
  static std::uint32_t child_holding(const Branch& branch, std::size_t& index) {
    for (std::uint32_t child = 0;; ++child) {
      const std::size_t child_size = branch.children[child].size;
      if (index < child_size || child + 1 == branch.count ||
          (index == child_size && !is_full_leaf(branch.children[child])))
        return child;
      index -= child_size;
    }
  }

  // The child whose items hold `index`, and `index` made relative to it.
  static std::uint32_t child_containing(const Branch& branch, std::size_t& index) {
    const std::uint32_t child = first_holding(
        branch.count, [&](std::uint32_t at) { return branch.prefix_sizes[at] > index; });
    if (child > 0)
      index -= branch.prefix_sizes[child - 1];
    return child;
  }

  // Returns the new right sibling when the node had to split.
  static Root insert_into(Root& slot, std::size_t index, const Item& item) {
    Node& node = writable(slot);
    if (node.leaf) {
      Leaf& leaf = as_leaf(node);
      if (node.count < CAPACITY) {
        insert_entry(leaf.items, node.count, index, item);
        refresh(leaf);
        return nullptr;
      }
      auto right = std::make_shared<Leaf>();
      split_insert(leaf.items, node.count, right->items, right->count, index, item);
      refresh(leaf);
      refresh(*right);
      return right;
    }
    Branch& branch = as_branch(node);
    const std::uint32_t child = child_holding(branch, index);
    Root split = insert_into(branch.children[child].node, index, item);
    sync(branch.children[child]);
    if (split && node.count < CAPACITY) {
      insert_entry(branch.children, node.count, child + 1, child_of(std::move(split)));
    } else if (split) {
      auto right = std::make_shared<Branch>();
      split_insert(branch.children, node.count, right->children, right->count, child + 1,
                   child_of(std::move(split)));
      refresh(branch);
      refresh(*right);
      return right;
    }
    refresh(branch, child);
    return nullptr;
  }

  static void erase_from(Root& slot, std::size_t index) {
    Node& node = writable(slot);
    if (node.leaf) {
      erase_entry(as_leaf(node).items, node.count, index);
      refresh(as_leaf(node));
      return;
    }
    Branch& branch = as_branch(node);
    const std::uint32_t child = child_containing(branch, index);
    erase_from(branch.children[child].node, index);
    sync(branch.children[child]);
    if (branch.children[child].size == 0)
      erase_entry(branch.children, node.count, child);
    refresh(branch, child);
  }

  static void assign_in(Root& slot, std::size_t index, const Item& item) {
    Node& node = writable(slot);
    if (node.leaf) {
      as_leaf(node).items[index] = item;
      refresh(as_leaf(node));
      return;
    }
    Branch& branch = as_branch(node);
    const std::uint32_t child = child_containing(branch, index);
    assign_in(branch.children[child].node, index, item);
    sync(branch.children[child]);
    refresh(branch, child);
  }
};

} // namespace tavix_exchange::detail
