// Owned text and a growing list, shared by the launcher and the update module. Neither
// Windows program links C++ library code: std::basic_string and std::vector would bring in
// the library's exception machinery and its demangler, several times the size of either
// program. These keep to what both do: owned, zero-ended text of one character type and a
// list of values, on malloc, no exceptions; running out of memory ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

namespace support {

namespace text_detail {

// Room for `count` items of `size` bytes. A count no memory could hold ends the process too,
// and so does none: that is one that wrapped around.
inline void* Allocate(size_t count, size_t size) {
  if (count == 0 || count > PTRDIFF_MAX / size) std::abort();
  void* p = std::malloc(count * size);
  if (p == nullptr) std::abort();
  return p;
}

}  // namespace text_detail

// Owned characters, always followed by a zero that size() does not count.
template <typename C>
class BasicText {
 public:
  using value_type = C;
  static constexpr size_t npos = static_cast<size_t>(-1);

  BasicText() = default;
  BasicText(const C* text) { assign(text, Length(text)); }  // NOLINT: converts like a literal
  BasicText(const C* text, size_t count) { assign(text, count); }
  BasicText(size_t count, C c) {
    Reserve(count);
    for (size_t i = 0; i < count; ++i) data_[i] = c;
    SetSize(count);
  }
  BasicText(std::initializer_list<C> chars) { assign(chars.begin(), chars.size()); }
  BasicText(const BasicText& other) { assign(other.data(), other.size_); }
  BasicText(BasicText&& other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  BasicText& operator=(const BasicText& other) {
    if (this != &other) assign(other.data(), other.size_);
    return *this;
  }
  // The source is left empty; this text's old storage goes with `taken`.
  BasicText& operator=(BasicText&& other) noexcept {
    BasicText taken(std::move(other));
    std::swap(data_, taken.data_);
    std::swap(size_, taken.size_);
    std::swap(capacity_, taken.capacity_);
    return *this;
  }
  ~BasicText() { std::free(data_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const C* data() const { return data_ != nullptr ? data_ : Empty(); }
  // Writable storage of size() characters and the ending zero, never null.
  C* data() {
    Reserve(size_);
    return data_;
  }
  const C* c_str() const { return data(); }
  C& operator[](size_t i) { return data_[i]; }
  C operator[](size_t i) const { return data_[i]; }
  C back() const { return data_[size_ - 1]; }
  const C* begin() const { return data(); }
  const C* end() const { return data() + size_; }

  void clear() { SetSize(0); }
  void pop_back() { SetSize(size_ - 1); }
  void push_back(C c) { append(&c, 1); }
  // New characters are zeros.
  void resize(size_t count) {
    Reserve(count);
    for (size_t i = size_; i < count; ++i) data_[i] = C(0);
    SetSize(count);
  }
  void assign(const C* text, size_t count) {
    // Not clear(): its zero would overwrite a source that begins where this text does.
    size_ = 0;
    append(text, count);
  }
  void append(const C* text, size_t count) {
    // The source may lie inside this text: the old storage is freed once it is copied.
    C* old = Fits(size_ + count) ? nullptr : Regrow(size_ + count);
    std::memmove(data_ + size_, text, count * sizeof(C));
    SetSize(size_ + count);
    std::free(old);
  }
  // Room for `count` characters (and the zero), so that appending up to them does not move
  // the text.
  void Reserve(size_t count) {
    if (!Fits(count)) std::free(Regrow(count));
  }
  // Writable room for `count` characters past the end; Grow(count) then counts those used.
  C* Room(size_t count) {
    Reserve(size_ + count);
    return data_ + size_;
  }
  void Grow(size_t count) { SetSize(size_ + count); }

  BasicText substr(size_t start, size_t count = npos) const {
    if (start > size_) start = size_;
    if (count > size_ - start) count = size_ - start;
    return BasicText(data() + start, count);
  }
  size_t find(C c, size_t start = 0) const {
    for (size_t i = start; i < size_; ++i) {
      if (data_[i] == c) return i;
    }
    return npos;
  }
  // Whether the characters from `at` on begin with the ASCII text `ascii`.
  bool HasAt(size_t at, const char* ascii) const {
    size_t count = std::strlen(ascii);
    if (at > size_ || size_ - at < count) return false;
    for (size_t i = 0; i < count; ++i) {
      if (data_[at + i] != static_cast<C>(static_cast<unsigned char>(ascii[i]))) return false;
    }
    return true;
  }

  BasicText& operator+=(const BasicText& other) {
    append(other.data(), other.size_);
    return *this;
  }
  BasicText& operator+=(const C* other) {
    append(other, Length(other));
    return *this;
  }
  BasicText& operator+=(C c) {
    append(&c, 1);
    return *this;
  }

  friend BasicText operator+(const BasicText& a, const BasicText& b) {
    BasicText joined;
    joined.Reserve(a.size_ + b.size_);
    joined.append(a.data(), a.size_);
    joined.append(b.data(), b.size_);
    return joined;
  }
  friend BasicText operator+(const BasicText& a, C c) {
    BasicText joined;
    joined.Reserve(a.size_ + 1);
    joined.append(a.data(), a.size_);
    joined.append(&c, 1);
    return joined;
  }
  friend bool operator==(const BasicText& a, const BasicText& b) {
    return a.size_ == b.size_ && std::memcmp(a.data(), b.data(), a.size_ * sizeof(C)) == 0;
  }
  friend bool operator!=(const BasicText& a, const BasicText& b) { return !(a == b); }

 private:
  static size_t Length(const C* text) {
    size_t count = 0;
    while (text[count] != C(0)) ++count;
    return count;
  }
  static const C* Empty() {
    static const C zero = C(0);
    return &zero;
  }
  bool Fits(size_t count) const { return data_ != nullptr && count <= capacity_; }
  // Moves the text to new storage for at least `count` characters and the zero; returns
  // the old storage, for the caller to free.
  C* Regrow(size_t count) {
    capacity_ = capacity_ * 2 > count ? capacity_ * 2 : count;
    C* old = data_;
    data_ = static_cast<C*>(text_detail::Allocate(capacity_ + 1, sizeof(C)));
    if (size_ != 0) std::memcpy(data_, old, size_ * sizeof(C));
    data_[size_] = C(0);
    return old;
  }
  void SetSize(size_t count) {
    size_ = count;
    if (data_ != nullptr) data_[count] = C(0);
  }

  C* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A growing list of values that own what they hold.
template <typename T>
class List {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  List() = default;
  List(std::initializer_list<T> items) {
    Reserve(items.size());
    for (const T& item : items) push_back(item);
  }
  List(const List& other) {
    Reserve(other.size_);
    for (const T& item : other) push_back(item);
  }
  List(List&& other) noexcept
      : items_(other.items_), size_(other.size_), capacity_(other.capacity_) {
    other.items_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  List& operator=(const List& other) {
    if (this != &other) {
      clear();
      Reserve(other.size_);
      for (const T& item : other) push_back(item);
    }
    return *this;
  }
  // The source is left empty; this list's old items go with `taken`.
  List& operator=(List&& other) noexcept {
    List taken(std::move(other));
    std::swap(items_, taken.items_);
    std::swap(size_, taken.size_);
    std::swap(capacity_, taken.capacity_);
    return *this;
  }
  ~List() {
    clear();
    std::free(items_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& back() { return items_[size_ - 1]; }
  T* begin() { return items_; }
  T* end() { return items_ + size_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }

  // By value: an item of this list stays valid while the list grows.
  void push_back(T item) {
    Reserve(size_ + 1);
    new (&items_[size_]) T(std::move(item));
    ++size_;
  }
  void pop_back() { items_[--size_].~T(); }
  void clear() {
    while (size_ != 0) pop_back();
  }
  void Reserve(size_t count) {
    if (count <= capacity_) return;
    size_t capacity = capacity_ * 2 > count ? capacity_ * 2 : count;
    T* grown = static_cast<T*>(text_detail::Allocate(capacity, sizeof(T)));
    for (size_t i = 0; i < size_; ++i) {
      new (&grown[i]) T(std::move(items_[i]));
      items_[i].~T();
    }
    std::free(items_);
    items_ = grown;
    capacity_ = capacity;
  }

  friend bool operator==(const List& a, const List& b) {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i) {
      if (!(a.items_[i] == b.items_[i])) return false;
    }
    return true;
  }

 private:
  T* items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace support
