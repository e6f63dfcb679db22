#include "src/cache/package_store.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

namespace fenwary::cache {

using gateway::PackageDetails;

struct PackageStore::Node {
  const Node* left;
  const Node* right;
  Record record;     // null in the checksum index
  uint64_t gen;      // write transaction that made the node
  uint64_t recGen;   // write transaction that made the record
  uint8_t hl, hr;    // heights of the children, so balancing never visits a sibling
  uint32_t keyLen;   // key bytes follow the node
  std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), keyLen}; }
  int height() const { return 1 + std::max(hl, hr); }
};

// Node memory in size classes of 32 bytes. Allocation and direct frees come
// from the writer (under the writer lock); garbage lists freed on any thread
// hand their nodes back as one batch through a lock-free stack, which the
// writer drains when a class runs dry. Memory goes back to the heap only
// when the pool ends (after the store and every garbage list).
class PackageStore::NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    Reclaim();
    for (auto& list : free_) {
      for (void* p : list) ::operator delete(p);
    }
  }

  void* Alloc(size_t bytes) {
    size_t c = Class(bytes);
    if (c >= kClasses) return ::operator new(bytes);
    auto& list = free_[c];
    if (!list.empty()) {
      void* p = list.back();
      list.pop_back();
      return p;
    }
    return ::operator new((c + 1) * kClassBytes);
  }

  void Free(const Node* n) {
    size_t c = Class(sizeof(Node) + n->keyLen);
    if (c >= kClasses) {
      ::operator delete(const_cast<Node*>(n));
      return;
    }
    free_[c].push_back(const_cast<Node*>(n));
  }

  // Any thread.
  void GiveBack(std::vector<Node*>&& nodes) {
    if (nodes.empty()) return;
    auto* b = new Batch{std::move(nodes), returned_.load(std::memory_order_relaxed)};
    while (!returned_.compare_exchange_weak(b->next, b, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

 private:
  static constexpr size_t kClassBytes = 32;
  static constexpr size_t kClasses = 64;  // nodes up to 2 KiB; larger ones use the heap directly
  static size_t Class(size_t bytes) { return (bytes - 1) / kClassBytes; }

  struct Batch {
    std::vector<Node*> nodes;
    Batch* next;
  };


 public:
  // Writer only: takes back the returned nodes, the most recently returned
  // last, so the next allocations reuse memory that is still in cache.
  void Reclaim() {
    Batch* b = returned_.exchange(nullptr, std::memory_order_acquire);
    Batch* reversed = nullptr;
    while (b) {
      Batch* next = b->next;
      b->next = reversed;
      reversed = b;
      b = next;
    }
    while (reversed) {
      for (Node* n : reversed->nodes) Free(n);
      Batch* next = reversed->next;
      delete reversed;
      reversed = next;
    }
  }

 private:
  std::vector<void*> free_[kClasses];  // writer only
  std::atomic<Batch*> returned_{nullptr};
};

// The transaction's view of its own changes: what it made (generation), what
// it retired, and where node memory comes from.
struct PackageStore::WriteTxn::Ctx {
  uint64_t gen;
  std::vector<Node*>& nodes;
  std::vector<Record>& records;
  NodePool& pool;
};

namespace {

using Node = PackageStore::Node;
using Ctx = PackageStore::WriteTxn::Ctx;
using Record = PackageStore::Record;

// What a node carries besides its children.
struct Payload {
  std::string_view key;
  Record record;
  uint64_t recGen;
};

// A subtree and its height.
struct Sub {
  const Node* n;
  int h;
};

Payload P(const Node* n) { return {n->key(), n->record, n->recGen}; }
Sub L(const Node* n) { return {n->left, n->hl}; }
Sub R(const Node* n) { return {n->right, n->hr}; }

Sub Make(const Payload& p, Sub l, Sub r, const Ctx& c) {
  void* mem = c.pool.Alloc(sizeof(Node) + p.key.size());
  auto* n = new (mem) Node{l.n, r.n, p.record, c.gen, p.recGen, static_cast<uint8_t>(l.h),
                           static_cast<uint8_t>(r.h), static_cast<uint32_t>(p.key.size())};
  std::memcpy(n + 1, p.key.data(), p.key.size());
  return {n, n->height()};
}

// A node (or record) made in this transaction was never published: free it
// now. Older ones may be in use by readers: the commit's garbage list keeps them.
void Retire(const Node* n, const Ctx& c) {
  if (n->gen == c.gen) {
    c.pool.Free(n);
  } else {
    c.nodes.push_back(const_cast<Node*>(n));
  }
}

void RetireRecord(Record r, uint64_t recGen, const Ctx& c) {
  if (!r) return;
  if (recGen == c.gen) {
    delete r;
  } else {
    c.records.push_back(r);
  }
}

// A balanced node from a payload and two subtrees whose heights differ by at
// most two. Nodes taken apart by a rotation are retired after use.
Sub Balance(const Payload& p, Sub l, Sub r, const Ctx& c) {
  if (l.h > r.h + 1) {
    const Node* ln = l.n;
    if (ln->hl >= ln->hr) {
      Sub res = Make(P(ln), L(ln), Make(p, R(ln), r, c), c);
      Retire(ln, c);
      return res;
    }
    const Node* lr = ln->right;
    Sub res = Make(P(lr), Make(P(ln), L(ln), L(lr), c), Make(p, R(lr), r, c), c);
    Retire(lr, c);
    Retire(ln, c);
    return res;
  }
  if (r.h > l.h + 1) {
    const Node* rn = r.n;
    if (rn->hr >= rn->hl) {
      Sub res = Make(P(rn), Make(p, l, L(rn), c), R(rn), c);
      Retire(rn, c);
      return res;
    }
    const Node* rl = rn->left;
    Sub res = Make(P(rl), Make(p, l, L(rl), c), Make(P(rn), R(rl), R(rn), c), c);
    Retire(rl, c);
    Retire(rn, c);
    return res;
  }
  return Make(p, l, r, c);
}

// Inserts or replaces `p` (by key); onReplace(oldRecord) runs before the
// replaced record is retired.
template <class OnReplace>
Sub InsertAt(Sub t, const Payload& p, const Ctx& c, bool& replaced, OnReplace& onReplace) {
  const Node* n = t.n;
  if (!n) return Make(p, {nullptr, 0}, {nullptr, 0}, c);
  int cmp = n->key().compare(p.key);
  Sub res;
  if (cmp > 0) {
    res = Balance(P(n), InsertAt(L(n), p, c, replaced, onReplace), R(n), c);
  } else if (cmp < 0) {
    res = Balance(P(n), L(n), InsertAt(R(n), p, c, replaced, onReplace), c);
  } else {
    replaced = true;
    onReplace(n->record);
    res = Make(p, L(n), R(n), c);
    RetireRecord(n->record, n->recGen, c);
  }
  Retire(n, c);
  return res;
}

// Detaches the leftmost node of `t` into `min` (not retired: the caller
// still reads its payload).
Sub RemoveMin(Sub t, const Node*& min, const Ctx& c) {
  const Node* n = t.n;
  if (!n->left) {
    min = n;
    return R(n);
  }
  Sub res = Balance(P(n), RemoveMin(L(n), min, c), R(n), c);
  Retire(n, c);
  return res;
}

Sub EraseAt(Sub t, std::string_view key, const Ctx& c, bool& erased) {
  const Node* n = t.n;
  if (!n) return t;
  int cmp = n->key().compare(key);
  if (cmp != 0) {
    Sub child = EraseAt(cmp > 0 ? L(n) : R(n), key, c, erased);
    if (!erased) return t;
    Sub res = cmp > 0 ? Balance(P(n), child, R(n), c) : Balance(P(n), L(n), child, c);
    Retire(n, c);
    return res;
  }
  erased = true;
  RetireRecord(n->record, n->recGen, c);
  Sub res;
  if (!n->left) {
    res = R(n);
  } else if (!n->right) {
    res = L(n);
  } else {
    const Node* min = nullptr;
    Sub r = RemoveMin(R(n), min, c);
    res = Balance(P(min), L(n), r, c);
    Retire(min, c);
  }
  Retire(n, c);
  return res;
}

const Node* Find(const Node* n, std::string_view key) {
  while (n) {
    int cmp = n->key().compare(key);
    if (cmp == 0) return n;
    n = cmp > 0 ? n->left : n->right;
  }
  return nullptr;
}

Sub Build(const std::vector<Payload>& items, size_t lo, size_t hi, const Ctx& c) {
  if (lo >= hi) return {nullptr, 0};
  size_t mid = lo + (hi - lo) / 2;
  Sub l = Build(items, lo, mid, c);
  Sub r = Build(items, mid + 1, hi, c);
  return Make(items[mid], l, r, c);
}

int H(const Node* n) { return n ? n->height() : 0; }

// Frees what a transaction made and still holds (its nodes and records);
// older nodes below are shared with published versions and stay.
void FreeMade(const Node* n, uint64_t gen, PackageStore::NodePool& pool) {
  if (!n || n->gen != gen) return;
  FreeMade(n->left, gen, pool);
  FreeMade(n->right, gen, pool);
  if (n->record && n->recGen == gen) delete n->record;
  pool.Free(n);
}

// Every node (and record) of a tree, for the final release.
void Collect(const Node* root, std::vector<Node*>& nodes, std::vector<Record>& records) {
  std::vector<const Node*> stack;
  if (root) stack.push_back(root);
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    nodes.push_back(const_cast<Node*>(n));
    if (n->record) records.push_back(n->record);
    if (n->left) stack.push_back(n->left);
    if (n->right) stack.push_back(n->right);
  }
}

std::string KeyOfRecord(const PackageDetails& r) {
  return PackageStore::ChecksumKey(r.Checksum, r.HashAlgorithm, r.FileLocation);
}

}  // namespace

// ---- node access for the templates in the header ----

std::string_view PackageStore::KeyOf(const Node* n) { return n->key(); }
const PackageStore::Node* PackageStore::Left(const Node* n) { return n->left; }
const PackageStore::Node* PackageStore::Right(const Node* n) { return n->right; }
PackageStore::Record PackageStore::RecordOf(const Node* n) { return n->record; }

const PackageStore::Node* PackageStore::LowerBound(const Node* root, std::string_view key,
                                                   std::vector<const Node*>& stack) {
  stack.clear();
  stack.reserve(static_cast<size_t>(root ? root->height() : 0) + 1);
  for (const Node* n = root; n;) {
    if (n->key().compare(key) < 0) {
      n = n->right;
    } else {
      stack.push_back(n);
      n = n->left;
    }
  }
  return stack.empty() ? nullptr : stack.back();
}

int PackageStore::Height(const Version& v) { return H(v.id); }

// ---- garbage ----

PackageStore::Garbage::~Garbage() {
  if (pool) pool->GiveBack(std::move(nodes));
  for (Record r : records) delete r;
  // Release the chain without recursion: a held old version may keep a long
  // chain of later lists alive. A list let go while this thread is already
  // letting go of one is queued for the outermost call. Only the owner that
  // drops the last reference reads `next`: a use count seen from elsewhere
  // does not order the write of `next` by the commit before the read.
  thread_local std::vector<std::shared_ptr<Garbage>> queued;
  thread_local bool releasing = false;
  if (next) queued.push_back(std::move(next));
  if (releasing) return;
  releasing = true;
  while (!queued.empty()) {
    std::shared_ptr<Garbage> n = std::move(queued.back());
    queued.pop_back();
    n.reset();
  }
  releasing = false;
}

// ---- store ----

PackageStore::PackageStore() : pool_(std::make_shared<NodePool>()) {
  auto v = std::make_shared<Version>();
  v->next = std::make_shared<Garbage>();
  v->next->pool = pool_;
  current_.store(std::move(v));
}

PackageStore::~PackageStore() {
  // The live nodes go to the last version's list, freed when the last reader
  // of any version lets go.
  std::shared_ptr<const Version> v = current_.load();
  Collect(v->id, v->next->nodes, v->next->records);
  Collect(v->checksum, v->next->nodes, v->next->records);
}

Error PackageStore::Validate(const PackageDetails& rec) {
  if (rec.FileLocation.empty()) return Error::New("missing value for required index \"id\"");
  if (rec.Checksum.empty()) return Error::New("missing value for required index \"Checksum\"");
  if (rec.DownloadPath.empty()) return Error::New("missing value for required index \"download_path\"");
  return {};
}

std::string PackageStore::ChecksumKey(std::string_view checksum, std::string_view algo,
                                      std::string_view location) {
  std::string k;
  k.reserve(checksum.size() + algo.size() + location.size() + 2);
  // One digest in either case is one package.
  for (char c : checksum) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  k += '\0';
  k.append(algo);
  k += '\0';
  k.append(location);
  return k;
}

void PackageStore::ChangedSince(const Version& v, uint64_t since, std::vector<Record>& changed) {
  std::vector<const Node*> stack;
  LowerBound(v.id, {}, stack);
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->recGen > since) changed.push_back(n->record);
    for (const Node* c = n->right; c; c = c->left) stack.push_back(c);
  }
}

PackageStore::Record PackageStore::ReadTxn::Get(std::string_view fileLocation) const {
  const Node* n = Find(v_->id, fileLocation);
  return n ? n->record : nullptr;
}

// ---- write transactions ----

PackageStore::WriteTxn::WriteTxn(PackageStore& s)
    : s_(s), lock_(s.writer_.native()), base_(s.current_.load(std::memory_order_acquire)) {
  id_ = base_->id;
  checksum_ = base_->checksum;
  count_ = base_->count;
  gen_ = ++s.gen_;
  s.pool_->Reclaim();
  retiredNodes_.reserve(64);
}

Error PackageStore::WriteTxn::Insert(const PackageDetails& rec) {
  if (!lock_.owns_lock()) return Error::New("transaction already ended");
  if (auto err = Validate(rec)) return err;
  Ctx c{gen_, retiredNodes_, retiredRecords_, *s_.pool_};
  Record item = new PackageDetails(rec);
  bool replaced = false;
  bool keyChanged = false;
  std::string oldKey;
  auto onReplace = [&](Record old) {
    if (old->Checksum != rec.Checksum || old->HashAlgorithm != rec.HashAlgorithm) {
      keyChanged = true;
      oldKey = KeyOfRecord(*old);
    }
  };
  id_ = InsertAt(Sub{id_, H(id_)}, Payload{item->FileLocation, item, gen_}, c, replaced, onReplace).n;
  auto none = [](Record) {};
  if (keyChanged) {
    bool erased = false;
    checksum_ = EraseAt(Sub{checksum_, H(checksum_)}, oldKey, c, erased).n;
  }
  if (!replaced || keyChanged) {
    bool dup = false;
    std::string key = KeyOfRecord(rec);
    checksum_ = InsertAt(Sub{checksum_, H(checksum_)}, Payload{key, nullptr, gen_}, c, dup, none).n;
  }
  if (!replaced) ++count_;
  return {};
}

Error PackageStore::WriteTxn::Delete(const PackageDetails& rec) {
  if (!lock_.owns_lock()) return Error::New("transaction already ended");
  const Node* n = Find(id_, rec.FileLocation);
  if (!n) return Error::New("not found");
  Ctx c{gen_, retiredNodes_, retiredRecords_, *s_.pool_};
  std::string key = KeyOfRecord(*n->record);
  bool erased = false;
  checksum_ = EraseAt(Sub{checksum_, H(checksum_)}, key, c, erased).n;
  erased = false;
  id_ = EraseAt(Sub{id_, H(id_)}, rec.FileLocation, c, erased).n;
  --count_;
  return {};
}

void PackageStore::WriteTxn::LoadSorted(std::vector<PackageDetails>&& records) {
  if (!lock_.owns_lock() || id_) return;
  Ctx c{gen_, retiredNodes_, retiredRecords_, *s_.pool_};
  std::vector<Payload> ids;
  std::vector<std::string> keys;
  ids.reserve(records.size());
  keys.reserve(records.size());
  for (auto& r : records) {
    Record item = new PackageDetails(std::move(r));
    ids.push_back(Payload{item->FileLocation, item, gen_});
    keys.push_back(KeyOfRecord(*item));
  }
  std::sort(keys.begin(), keys.end());
  std::vector<Payload> checks;
  checks.reserve(keys.size());
  for (const auto& k : keys) checks.push_back(Payload{k, nullptr, gen_});
  id_ = Build(ids, 0, ids.size(), c).n;
  checksum_ = Build(checks, 0, checks.size(), c).n;
  count_ = ids.size();
}

std::shared_ptr<const PackageStore::Version> PackageStore::WriteTxn::Commit() {
  if (!lock_.owns_lock()) return nullptr;
  // The base version (and every older one) keeps what this commit retires.
  const std::shared_ptr<Garbage>& g = base_->next;
  g->nodes = std::move(retiredNodes_);
  g->records = std::move(retiredRecords_);
  auto v = std::make_shared<Version>();
  v->id = id_;
  v->checksum = checksum_;
  v->count = count_;
  v->gen = gen_;
  v->next = std::make_shared<Garbage>();
  v->next->pool = s_.pool_;
  g->next = v->next;
  std::shared_ptr<const Version> published = v;
  s_.current_.store(std::move(v), std::memory_order_release);
  base_.reset();
  lock_.unlock();
  return published;
}

void PackageStore::WriteTxn::Abort() {
  if (!lock_.owns_lock()) return;
  FreeMade(id_, gen_, *s_.pool_);
  FreeMade(checksum_, gen_, *s_.pool_);
  retiredNodes_.clear();
  retiredRecords_.clear();
  base_.reset();
  lock_.unlock();
}

}  // namespace fenwary::cache
