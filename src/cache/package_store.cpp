#include "src/cache/package_store.h"

#include <algorithm>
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
  int32_t height;
  uint32_t keyLen;   // key bytes follow the node
  std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), keyLen}; }
};

// The transaction's view of its own changes: what it made (generation) and
// what it retired.
struct PackageStore::WriteTxn::Ctx {
  uint64_t gen;
  std::vector<Node*>& nodes;
  std::vector<Record>& records;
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

Payload P(const Node* n) { return {n->key(), n->record, n->recGen}; }

int H(const Node* n) { return n ? n->height : 0; }

const Node* Make(const Payload& p, const Node* l, const Node* r, const Ctx& c) {
  void* mem = ::operator new(sizeof(Node) + p.key.size());
  auto* n = new (mem) Node{l, r, p.record, c.gen, p.recGen, 1 + std::max(H(l), H(r)),
                           static_cast<uint32_t>(p.key.size())};
  std::memcpy(n + 1, p.key.data(), p.key.size());
  return n;
}

void FreeNode(const Node* n) { ::operator delete(const_cast<Node*>(n)); }

// A node (or record) made in this transaction was never published: free it
// now. Older ones may be in use by readers: the commit's garbage list keeps them.
void Retire(const Node* n, const Ctx& c) {
  if (n->gen == c.gen) {
    FreeNode(n);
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
const Node* Balance(const Payload& p, const Node* l, const Node* r, const Ctx& c) {
  int hl = H(l), hr = H(r);
  if (hl > hr + 1) {
    if (H(l->left) >= H(l->right)) {
      const Node* res = Make(P(l), l->left, Make(p, l->right, r, c), c);
      Retire(l, c);
      return res;
    }
    const Node* lr = l->right;
    const Node* res = Make(P(lr), Make(P(l), l->left, lr->left, c), Make(p, lr->right, r, c), c);
    Retire(lr, c);
    Retire(l, c);
    return res;
  }
  if (hr > hl + 1) {
    if (H(r->right) >= H(r->left)) {
      const Node* res = Make(P(r), Make(p, l, r->left, c), r->right, c);
      Retire(r, c);
      return res;
    }
    const Node* rl = r->left;
    const Node* res = Make(P(rl), Make(p, l, rl->left, c), Make(P(r), rl->right, r->right, c), c);
    Retire(rl, c);
    Retire(r, c);
    return res;
  }
  return Make(p, l, r, c);
}

// Inserts or replaces `p` (by key); `old` receives the replaced record's node
// payload before it is retired.
template <class OnReplace>
const Node* InsertAt(const Node* n, const Payload& p, const Ctx& c, bool& replaced, OnReplace& onReplace) {
  if (!n) return Make(p, nullptr, nullptr, c);
  int cmp = n->key().compare(p.key);
  const Node* res;
  if (cmp > 0) {
    res = Balance(P(n), InsertAt(n->left, p, c, replaced, onReplace), n->right, c);
  } else if (cmp < 0) {
    res = Balance(P(n), n->left, InsertAt(n->right, p, c, replaced, onReplace), c);
  } else {
    replaced = true;
    onReplace(n->record);
    res = Make(p, n->left, n->right, c);
    RetireRecord(n->record, n->recGen, c);
  }
  Retire(n, c);
  return res;
}

// Detaches the leftmost node of `n` into `min` (not retired: the caller
// still reads its payload).
const Node* RemoveMin(const Node* n, const Node*& min, const Ctx& c) {
  if (!n->left) {
    min = n;
    return n->right;
  }
  const Node* res = Balance(P(n), RemoveMin(n->left, min, c), n->right, c);
  Retire(n, c);
  return res;
}

const Node* EraseAt(const Node* n, std::string_view key, const Ctx& c, bool& erased) {
  if (!n) return n;
  int cmp = n->key().compare(key);
  if (cmp != 0) {
    const Node* child = EraseAt(cmp > 0 ? n->left : n->right, key, c, erased);
    if (!erased) return n;
    const Node* res = cmp > 0 ? Balance(P(n), child, n->right, c) : Balance(P(n), n->left, child, c);
    Retire(n, c);
    return res;
  }
  erased = true;
  RetireRecord(n->record, n->recGen, c);
  const Node* res;
  if (!n->left) {
    res = n->right;
  } else if (!n->right) {
    res = n->left;
  } else {
    const Node* min = nullptr;
    const Node* r = RemoveMin(n->right, min, c);
    res = Balance(P(min), n->left, r, c);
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

const Node* Build(const std::vector<Payload>& items, size_t lo, size_t hi, const Ctx& c) {
  if (lo >= hi) return nullptr;
  size_t mid = lo + (hi - lo) / 2;
  return Make(items[mid], Build(items, lo, mid, c), Build(items, mid + 1, hi, c), c);
}

// Frees what a transaction made and still holds (its nodes and records);
// older nodes below are shared with published versions and stay.
void FreeMade(const Node* n, uint64_t gen) {
  if (!n || n->gen != gen) return;
  FreeMade(n->left, gen);
  FreeMade(n->right, gen);
  if (n->record && n->recGen == gen) delete n->record;
  FreeNode(n);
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
  stack.reserve(static_cast<size_t>(H(root)) + 1);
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
  for (Node* n : nodes) FreeNode(n);
  for (Record r : records) delete r;
  // Release the chain without recursion: a held old version may keep a long
  // chain of later lists alive.
  std::shared_ptr<Garbage> n = std::move(next);
  while (n && n.use_count() == 1) {
    std::shared_ptr<Garbage> after = std::move(n->next);
    n.reset();
    n = std::move(after);
  }
}

// ---- store ----

PackageStore::PackageStore() {
  auto v = std::make_shared<Version>();
  v->next = std::make_shared<Garbage>();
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
  k.append(checksum);
  k += '\0';
  k.append(algo);
  k += '\0';
  k.append(location);
  return k;
}

void PackageStore::Diff(const Version& from, const Version& to, std::vector<Record>& changed,
                        std::vector<std::string>& removed) {
  std::vector<const Node*> a, b;
  LowerBound(from.id, {}, a);
  LowerBound(to.id, {}, b);
  auto next = [](std::vector<const Node*>& s) {
    const Node* n = s.back();
    s.pop_back();
    for (const Node* c = n->right; c; c = c->left) s.push_back(c);
    return n;
  };
  const Node* x = a.empty() ? nullptr : next(a);
  const Node* y = b.empty() ? nullptr : next(b);
  while (x || y) {
    if (x && y && x->record == y->record) {
      x = a.empty() ? nullptr : next(a);
      y = b.empty() ? nullptr : next(b);
      continue;
    }
    int cmp = !x ? 1 : (!y ? -1 : x->key().compare(y->key()));
    if (cmp < 0) {
      removed.emplace_back(x->key());
      x = a.empty() ? nullptr : next(a);
    } else {
      changed.push_back(y->record);
      y = b.empty() ? nullptr : next(b);
      if (cmp == 0) x = a.empty() ? nullptr : next(a);
    }
  }
}

PackageStore::Record PackageStore::ReadTxn::Get(std::string_view fileLocation) const {
  const Node* n = Find(v_->id, fileLocation);
  return n ? n->record : nullptr;
}

// ---- write transactions ----

PackageStore::WriteTxn::WriteTxn(PackageStore& s)
    : s_(s), lock_(s.writer_), base_(s.current_.load(std::memory_order_acquire)) {
  id_ = base_->id;
  checksum_ = base_->checksum;
  count_ = base_->count;
  gen_ = ++s.gen_;
}

Error PackageStore::WriteTxn::Insert(const PackageDetails& rec) {
  if (!lock_.owns_lock()) return Error::New("transaction already ended");
  if (auto err = Validate(rec)) return err;
  Ctx c{gen_, retiredNodes_, retiredRecords_};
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
  id_ = InsertAt(id_, Payload{item->FileLocation, item, gen_}, c, replaced, onReplace);
  auto none = [](Record) {};
  if (keyChanged) {
    bool erased = false;
    checksum_ = EraseAt(checksum_, oldKey, c, erased);
  }
  if (!replaced || keyChanged) {
    bool dup = false;
    std::string key = KeyOfRecord(rec);
    checksum_ = InsertAt(checksum_, Payload{key, nullptr, gen_}, c, dup, none);
  }
  if (!replaced) ++count_;
  return {};
}

Error PackageStore::WriteTxn::Delete(const PackageDetails& rec) {
  if (!lock_.owns_lock()) return Error::New("transaction already ended");
  const Node* n = Find(id_, rec.FileLocation);
  if (!n) return Error::New("not found");
  Ctx c{gen_, retiredNodes_, retiredRecords_};
  std::string key = KeyOfRecord(*n->record);
  bool erased = false;
  checksum_ = EraseAt(checksum_, key, c, erased);
  erased = false;
  id_ = EraseAt(id_, rec.FileLocation, c, erased);
  --count_;
  return {};
}

void PackageStore::WriteTxn::LoadSorted(std::vector<PackageDetails>&& records) {
  if (!lock_.owns_lock() || id_) return;
  Ctx c{gen_, retiredNodes_, retiredRecords_};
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
  id_ = Build(ids, 0, ids.size(), c);
  checksum_ = Build(checks, 0, checks.size(), c);
  count_ = ids.size();
}

void PackageStore::WriteTxn::Commit() {
  if (!lock_.owns_lock()) return;
  // The base version (and every older one) keeps what this commit retires.
  const std::shared_ptr<Garbage>& g = base_->next;
  g->nodes = std::move(retiredNodes_);
  g->records = std::move(retiredRecords_);
  auto v = std::make_shared<Version>();
  v->id = id_;
  v->checksum = checksum_;
  v->count = count_;
  v->next = std::make_shared<Garbage>();
  g->next = v->next;
  s_.current_.store(std::move(v), std::memory_order_release);
  base_.reset();
  lock_.unlock();
}

void PackageStore::WriteTxn::Abort() {
  if (!lock_.owns_lock()) return;
  FreeMade(id_, gen_);
  FreeMade(checksum_, gen_);
  retiredNodes_.clear();
  retiredRecords_.clear();
  base_.reset();
  lock_.unlock();
}

}  // namespace fenwary::cache
