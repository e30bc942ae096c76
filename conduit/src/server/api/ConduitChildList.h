// ConduitChildList: a node's children, each an id and a display name, packed into one buffer.
//
// A farm's job list has a hundred thousand children: held as two strings apiece they cost two
// hundred thousand allocations per listing, and the heap grew and shrank again with each one.
// Here every text is appended to one buffer, and clear() keeps the buffer and the entries'
// room, so that a list used for one listing after another reaches its size once. A text ends
// at its first NUL, as a ConduitStrList's does. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

class ConduitChildList {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Empties the list and keeps its room.
  void clear() {
    bytes_.clear();
    entries_.clear();
  }
  void reserve(size_t children, size_t bytes) {
    entries_.reserve(children);
    bytes_.reserve(bytes);
  }
  // Appends a child whose display name writeName appends to the string it is given.
  template <class WriteName>
  void addWritten(std::string_view id, WriteName&& writeName) {
    Entry e;
    e.id = bytes_.size();
    bytes_.append(id.data(), id.size());
    e.idLength = cut(e.id);
    e.name = bytes_.size();
    writeName(bytes_);
    e.nameLength = cut(e.name);
    entries_.push_back(e);
  }
  void add(std::string_view id, std::string_view name) {
    addWritten(id, [name](std::string& out) { out.append(name.data(), name.size()); });
  }
  std::string_view id(size_t i) const { return {bytes_.data() + entries_[i].id, entries_[i].idLength}; }
  std::string_view name(size_t i) const { return {bytes_.data() + entries_[i].name, entries_[i].nameLength}; }
  // The bytes of every id and name together.
  size_t textBytes() const { return bytes_.size(); }

 private:
  struct Entry {
    size_t id, idLength, name, nameLength;
  };
  // The length of the text from at to the buffer's end, the buffer cut at its first NUL.
  size_t cut(size_t at) {
    const void* nul = std::memchr(bytes_.data() + at, '\0', bytes_.size() - at);
    if (nul != nullptr) bytes_.resize(static_cast<size_t>(static_cast<const char*>(nul) - bytes_.data()));
    return bytes_.size() - at;
  }
  std::string bytes_;
  std::vector<Entry> entries_;
};
