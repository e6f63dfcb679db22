#include "common/runtime/header_fields.h"

#include <algorithm>
#include <cstring>

#include "common/runtime/text.h"

namespace fenwary::text {

namespace {
// Storage kept across clear(): enough for the headers of any usual message;
// more is given back so one odd message does not pin memory per connection.
constexpr size_t kKeepBytes = 16 * 1024;
constexpr size_t kKeepSlots = 64;
}  // namespace

HeaderFields::Bytes& HeaderFields::Bytes::operator=(const Bytes& o) {
  if (this != &o) {
    size_ = 0;
    append(o.data(), o.size());
  }
  return *this;
}

HeaderFields::Bytes& HeaderFields::Bytes::operator=(Bytes&& o) noexcept {
  p_ = std::move(o.p_);
  size_ = std::exchange(o.size_, 0);
  cap_ = std::exchange(o.cap_, 0);
  return *this;
}

void HeaderFields::Bytes::release() {
  p_.reset();
  size_ = cap_ = 0;
}

void HeaderFields::Bytes::append(std::string_view a, std::string_view b) {
  const size_t need = size_ + a.size() + b.size();
  if (need > cap_) {
    // The old buffer goes only after both pieces are copied: either may
    // lie in it.
    const size_t cap = std::max<size_t>({need, 2 * cap_, 256});
    std::unique_ptr<char[]> grown(new char[cap]);
    if (size_ > 0) std::memcpy(grown.get(), p_.get(), size_);
    if (!a.empty()) std::memcpy(grown.get() + size_, a.data(), a.size());
    if (!b.empty()) std::memcpy(grown.get() + size_ + a.size(), b.data(), b.size());
    p_ = std::move(grown);
    cap_ = cap;
  } else {
    // Room enough: nothing moves, and the new bytes overlap no old ones.
    if (!a.empty()) std::memcpy(p_.get() + size_, a.data(), a.size());
    if (!b.empty()) std::memcpy(p_.get() + size_ + a.size(), b.data(), b.size());
  }
  size_ = need;
}

void HeaderFields::Add(std::string_view name, std::string_view value) {
  Slot s;
  s.nameAt = static_cast<uint32_t>(bytes_.size());
  s.nameLen = static_cast<uint32_t>(name.size());
  s.valueAt = s.nameAt + s.nameLen;
  s.valueLen = static_cast<uint32_t>(value.size());
  bytes_.append(name, value);
  if (canonical_) CanonicalHeaderKeyInPlace(bytes_.data() + s.nameAt, s.nameLen);
  slots_.push_back(s);
}

void HeaderFields::Set(std::string_view name, std::string_view value) {
  // A name not yet present is only added, which keeps the other views.
  if (find(name) == kNone) {
    Add(name, value);
    return;
  }
  // Del may move the bytes that a view taken from this container points at.
  auto inside = [&](std::string_view v) {
    return !v.empty() && v.data() >= bytes_.data() && v.data() < bytes_.data() + bytes_.size();
  };
  if (inside(name) || inside(value)) {
    const std::string n(name), v(value);
    Del(n);
    Add(n, v);
    return;
  }
  Del(name);
  Add(name, value);
}

void HeaderFields::Del(std::string_view name) {
  auto gone = std::remove_if(slots_.begin(), slots_.end(), [&](const Slot& s) {
    if (s.nameLen != name.size() || !EqualFold(nameOf(s), name)) return false;
    dead_ += s.nameLen + s.valueLen;
    return true;
  });
  if (gone == slots_.end()) return;
  slots_.erase(gone, slots_.end());
  if (slots_.empty()) {
    bytes_.clear();
    dead_ = 0;
  } else if (dead_ > 1024 && dead_ * 2 > bytes_.size()) {
    compact();
  }
}

size_t HeaderFields::find(std::string_view name) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    // The length first: most names differ in it, and it needs no call.
    if (slots_[i].nameLen == name.size() && EqualFold(nameOf(slots_[i]), name)) return i;
  }
  return kNone;
}

std::string_view HeaderFields::Find(std::string_view name) const {
  const size_t i = find(name);
  return i == kNone ? std::string_view() : valueOf(slots_[i]);
}

std::vector<std::string> HeaderFields::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Slot& s : slots_) {
    if (EqualFold(nameOf(s), name)) out.emplace_back(valueOf(s));
  }
  return out;
}

void HeaderFields::clear() {
  if (bytes_.capacity() > kKeepBytes) {
    bytes_.release();
  } else {
    bytes_.clear();
  }
  if (slots_.capacity() > kKeepSlots) {
    std::vector<Slot>().swap(slots_);
  } else {
    slots_.clear();
  }
  dead_ = 0;
}

bool HeaderFields::operator==(const HeaderFields& o) const {
  if (size() != o.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    const Field a = (*this)[i], b = o[i];
    if (a.name != b.name || a.value != b.value) return false;
  }
  return true;
}

void HeaderFields::compact() {
  Bytes packed;
  for (Slot& s : slots_) {
    const uint32_t at = static_cast<uint32_t>(packed.size());
    packed.append(nameOf(s), valueOf(s));
    s.nameAt = at;
    s.valueAt = at + s.nameLen;
  }
  bytes_ = std::move(packed);
  dead_ = 0;
}

}  // namespace fenwary::text
