// HTTP header fields: the one container of the server's requests and
// replies and of the web client's requests and responses.
//
// Fields keep their order of arrival (or insertion); names compare without
// regard to ASCII case. A container made with `Names::Canonical` stores
// every name in canonical form (text::CanonicalHeaderKey), one made with
// `Names::AsGiven` keeps the spelling it was given.
//
// All names and values live in one byte buffer plus one slot array, so
// `clear()` keeps both and a container reused for the next message on a
// connection allocates nothing once it has grown. Views returned by
// iteration and `Find` stay valid until the container is next changed.
//
// Thread safety: none; a container belongs to one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenwary::text {

class HeaderFields {
 public:
  enum class Names { AsGiven, Canonical };
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // Not explicit, so a request or reply holding one can be brace-initialised.
  HeaderFields() = default;
  explicit HeaderFields(Names names) : canonical_(names == Names::Canonical) {}

  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`, then adds `value` at the end.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const { return find(name) != kNone; }
  // First value of `name`, or "" when absent.
  std::string Get(std::string_view name) const { return std::string(Find(name)); }
  // The same as a view (see the note on views above).
  std::string_view Find(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  Field operator[](size_t i) const {
    const Slot& s = slots_[i];
    return {nameOf(s), valueOf(s)};
  }
  // Drops every field; keeps the storage unless it grew large.
  void clear();

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;
    const_iterator() = default;
    const_iterator(const HeaderFields* h, size_t i) : h_(h), i_(i) {}
    Field operator*() const { return (*h_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const HeaderFields* h_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, slots_.size()}; }

  // Same fields, same order, names compared as stored.
  bool operator==(const HeaderFields& o) const;

 private:
  struct Slot {
    uint32_t nameAt, nameLen, valueAt, valueLen;
  };
  // The byte buffer: grows like a string, but new bytes are written once
  // (a string would fill them first or check its room per piece). Copies
  // take the used part only.
  class Bytes {
   public:
    Bytes() = default;
    Bytes(const Bytes& o) { append(o.data(), o.size()); }
    Bytes& operator=(const Bytes& o);
    Bytes(Bytes&& o) noexcept
        : p_(std::move(o.p_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    Bytes& operator=(Bytes&& o) noexcept;

    const char* data() const { return p_.get(); }
    char* data() { return p_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    void clear() { size_ = 0; }
    // Gives the storage back.
    void release();
    // Appends `a` then `b`; either may point into this buffer.
    void append(std::string_view a, std::string_view b = {});
    void append(const char* p, size_t n) { append(std::string_view(p, n)); }

   private:
    std::unique_ptr<char[]> p_;
    size_t size_ = 0, cap_ = 0;
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t find(std::string_view name) const;
  std::string_view nameOf(const Slot& s) const { return {bytes_.data() + s.nameAt, s.nameLen}; }
  std::string_view valueOf(const Slot& s) const { return {bytes_.data() + s.valueAt, s.valueLen}; }
  // Rewrites the buffer without the bytes of removed fields.
  void compact();

  bool canonical_ = false;
  Bytes bytes_;
  std::vector<Slot> slots_;
  size_t dead_ = 0;  // bytes of removed fields still in bytes_
};

}  // namespace fenwary::text
