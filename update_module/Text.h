// The update module's own text and list types. The Windows module links no C++ library
// code: std::string, std::wstring and std::vector would bring in the library's exception
// machinery and its demangler, several times the size of the module itself. These keep to
// what the update does: owned text of one character type (bytes, or the platform's
// wide characters) and a growing list, on malloc, no exceptions; running out of memory
// ends the process, as it did with the library's types built without exceptions.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace delvarine {

namespace text_detail {

inline void* Resize(void* block, size_t bytes) {
  void* grown = std::realloc(block, bytes == 0 ? 1 : bytes);
  if (grown == nullptr) std::abort();
  return grown;
}

}  // namespace text_detail

// Owned characters, always followed by a zero that size() does not count.
template <typename C>
class BasicText {
 public:
  using value_type = C;

  BasicText() = default;
  BasicText(const C* text, size_t count) { assign(text, count); }
  explicit BasicText(const C* text) { assign(text, Length(text)); }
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
  BasicText& operator=(BasicText&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~BasicText() { std::free(data_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const C* data() const { return data_ != nullptr ? data_ : Empty(); }
  const C* c_str() const { return data(); }
  C operator[](size_t i) const { return data_[i]; }
  const C* begin() const { return data(); }
  const C* end() const { return data() + size_; }

  void clear() { size_ = 0; }
  void assign(const C* text, size_t count) {
    clear();
    append(text, count);
  }
  void append(const C* text, size_t count) {
    Reserve(size_ + count);
    std::memcpy(data_ + size_, text, count * sizeof(C));
    size_ += count;
    data_[size_] = C(0);
  }
  // Room for `count` characters (and the zero), so that appending up to them does not move
  // the text.
  void Reserve(size_t count) {
    if (data_ != nullptr && count < capacity_) return;
    size_t capacity = capacity_ < 16 ? 16 : capacity_ * 2;
    while (capacity <= count) capacity *= 2;
    data_ = static_cast<C*>(text_detail::Resize(data_, capacity * sizeof(C)));
    capacity_ = capacity;
    data_[size_] = C(0);
  }
  // Writable room for `count` characters past the end; Grow(count) then counts those used.
  C* Room(size_t count) {
    Reserve(size_ + count);
    return data_ + size_;
  }
  void Grow(size_t count) {
    size_ += count;
    data_[size_] = C(0);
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

  friend BasicText operator+(const BasicText& text, C c) {
    BasicText joined;
    joined.Reserve(text.size_ + 1);
    joined.append(text.data(), text.size_);
    joined.append(&c, 1);
    return joined;
  }
  friend BasicText operator+(const BasicText& a, const BasicText& b) {
    BasicText joined;
    joined.Reserve(a.size_ + b.size_);
    joined.append(a.data(), a.size_);
    joined.append(b.data(), b.size_);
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

  C* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

using Bytes = BasicText<char>;

// A growing list of values that own what they hold.
template <typename T>
class List {
 public:
  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() {
    clear();
    std::free(items_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& back() { return items_[size_ - 1]; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }

  void push_back(T&& item) {
    if (size_ == capacity_) {
      size_t capacity = capacity_ < 8 ? 8 : capacity_ * 2;
      T* items = static_cast<T*>(text_detail::Resize(nullptr, capacity * sizeof(T)));
      for (size_t i = 0; i < size_; ++i) {
        new (items + i) T(std::move(items_[i]));
        items_[i].~T();
      }
      std::free(items_);
      items_ = items;
      capacity_ = capacity;
    }
    new (items_ + size_) T(std::move(item));
    ++size_;
  }
  void clear() {
    for (size_t i = 0; i < size_; ++i) items_[i].~T();
    size_ = 0;
  }

 private:
  T* items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace delvarine
