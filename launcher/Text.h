// The launcher's own wide string and list of them. The Windows launcher links no C++
// library code: std::wstring and std::vector would bring in the library's exception
// machinery and its demangler, four times the size of the launcher itself. These keep
// to what the launcher does: owned, zero-ended text on malloc, no exceptions; running out
// of memory ends the process.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <new>
#include <utility>

namespace zolvane {

namespace text_detail {

inline void* Allocate(size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) std::abort();
  return p;
}

}  // namespace text_detail

class Text {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  Text() = default;
  Text(const wchar_t* text) { Assign(text, std::wcslen(text)); }  // NOLINT: converts like a literal
  Text(const wchar_t* text, size_t count) { Assign(text, count); }
  Text(size_t count, wchar_t c) {
    Reserve(count);
    for (size_t i = 0; i < count; ++i) data_[i] = c;
    SetSize(count);
  }
  Text(std::initializer_list<wchar_t> chars) { Assign(chars.begin(), chars.size()); }
  Text(const Text& other) { Assign(other.data_, other.size_); }
  Text(Text&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  Text& operator=(const Text& other) {
    if (this != &other) {
      clear();
      Append(other.data_, other.size_);
    }
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }
  ~Text() { std::free(data_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const wchar_t* c_str() const { return data_ != nullptr ? data_ : L""; }
  // Writable storage of size() characters and the ending zero, never null.
  wchar_t* data() {
    Reserve(size_);
    return data_;
  }
  wchar_t& operator[](size_t i) { return data_[i]; }
  wchar_t operator[](size_t i) const { return data_[i]; }
  wchar_t back() const { return data_[size_ - 1]; }
  const wchar_t* begin() const { return c_str(); }
  const wchar_t* end() const { return c_str() + size_; }

  void clear() { SetSize(0); }
  void pop_back() { SetSize(size_ - 1); }
  void push_back(wchar_t c) { Append(&c, 1); }
  // New characters are zeros.
  void resize(size_t count) {
    Reserve(count);
    for (size_t i = size_; i < count; ++i) data_[i] = L'\0';
    SetSize(count);
  }

  Text substr(size_t start, size_t count = npos) const {
    if (start > size_) start = size_;
    if (count > size_ - start) count = size_ - start;
    return Text(c_str() + start, count);
  }
  size_t find(wchar_t c, size_t start = 0) const {
    for (size_t i = start; i < size_; ++i) {
      if (data_[i] == c) return i;
    }
    return npos;
  }

  Text& operator+=(const Text& other) { return Append(other.c_str(), other.size_); }
  Text& operator+=(const wchar_t* other) { return Append(other, std::wcslen(other)); }
  Text& operator+=(wchar_t c) { return Append(&c, 1); }

  friend Text operator+(const Text& a, const Text& b) {
    Text result;
    result.Reserve(a.size_ + b.size_);
    result.Append(a.c_str(), a.size_);
    result.Append(b.c_str(), b.size_);
    return result;
  }
  friend Text operator+(const Text& a, wchar_t c) {
    Text result;
    result.Reserve(a.size_ + 1);
    result.Append(a.c_str(), a.size_);
    result.Append(&c, 1);
    return result;
  }
  friend bool operator==(const Text& a, const Text& b) {
    return a.size_ == b.size_ && std::wmemcmp(a.c_str(), b.c_str(), a.size_) == 0;
  }
  friend bool operator!=(const Text& a, const Text& b) { return !(a == b); }

 private:
  void Reserve(size_t count) {
    if (data_ != nullptr && count <= capacity_) return;
    size_t capacity = capacity_ * 2 > count ? capacity_ * 2 : count;
    wchar_t* grown = static_cast<wchar_t*>(text_detail::Allocate((capacity + 1) * sizeof(wchar_t)));
    if (size_ != 0) std::wmemcpy(grown, data_, size_);
    std::free(data_);
    data_ = grown;
    capacity_ = capacity;
  }
  void SetSize(size_t count) {
    size_ = count;
    if (data_ != nullptr) data_[count] = L'\0';
  }
  void Assign(const wchar_t* text, size_t count) {
    Reserve(count);
    if (count != 0) std::wmemcpy(data_, text, count);
    SetSize(count);
  }
  Text& Append(const wchar_t* text, size_t count) {
    // `text` may lie inside this text: copy it before growing would free it.
    if (data_ != nullptr && size_ + count <= capacity_) {
      if (count != 0) std::wmemmove(data_ + size_, text, count);
      SetSize(size_ + count);
      return *this;
    }
    Text joined;
    joined.Reserve(size_ + count < capacity_ * 2 ? capacity_ * 2 : size_ + count);
    if (size_ != 0) std::wmemcpy(joined.data_, data_, size_);
    if (count != 0) std::wmemcpy(joined.data_ + size_, text, count);
    joined.SetSize(size_ + count);
    return *this = std::move(joined);
  }

  wchar_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A growing list of texts.
class TextList {
 public:
  using value_type = Text;
  using iterator = Text*;
  using const_iterator = const Text*;

  TextList() = default;
  TextList(std::initializer_list<Text> items) {
    Reserve(items.size());
    for (const Text& item : items) push_back(item);
  }
  TextList(const TextList& other) {
    Reserve(other.size_);
    for (const Text& item : other) push_back(item);
  }
  TextList(TextList&& other) noexcept
      : items_(other.items_), size_(other.size_), capacity_(other.capacity_) {
    other.items_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  TextList& operator=(const TextList& other) {
    if (this != &other) {
      clear();
      Reserve(other.size_);
      for (const Text& item : other) push_back(item);
    }
    return *this;
  }
  TextList& operator=(TextList&& other) noexcept {
    if (this != &other) {
      clear();
      std::free(items_);
      items_ = other.items_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.items_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }
  ~TextList() {
    clear();
    std::free(items_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Text& operator[](size_t i) { return items_[i]; }
  const Text& operator[](size_t i) const { return items_[i]; }
  Text& back() { return items_[size_ - 1]; }
  Text* begin() { return items_; }
  Text* end() { return items_ + size_; }
  const Text* begin() const { return items_; }
  const Text* end() const { return items_ + size_; }

  void push_back(Text item) {
    Reserve(size_ + 1);
    new (&items_[size_]) Text(std::move(item));
    ++size_;
  }
  void pop_back() { items_[--size_].~Text(); }
  void clear() {
    while (size_ != 0) pop_back();
  }
  void Reserve(size_t count) {
    if (count <= capacity_) return;
    size_t capacity = capacity_ * 2 > count ? capacity_ * 2 : count;
    Text* grown = static_cast<Text*>(text_detail::Allocate(capacity * sizeof(Text)));
    for (size_t i = 0; i < size_; ++i) {
      new (&grown[i]) Text(std::move(items_[i]));
      items_[i].~Text();
    }
    std::free(items_);
    items_ = grown;
    capacity_ = capacity;
  }

  friend bool operator==(const TextList& a, const TextList& b) {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i) {
      if (!(a.items_[i] == b.items_[i])) return false;
    }
    return true;
  }

 private:
  Text* items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace zolvane
