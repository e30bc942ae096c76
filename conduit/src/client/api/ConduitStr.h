// Text values of the Conduit client API: an owned byte string, a list of strings, and the
// opaque node and frame identifiers a server chooses.
//
// ConduitStr never holds a null pointer: every empty value shares one static empty text, so
// empty strings cost no allocation; a non-empty value owns its own block. Comparisons are
// byte-wise (unsigned). None of these classes is thread-safe.
#pragma once

#include <string>
#include <vector>

class ConduitStr {
 public:
  ConduitStr(const char* text = nullptr);  // NOLINT: converts like a text
  ConduitStr(const ConduitStr& other);
  ConduitStr& operator=(const ConduitStr& other);
  ConduitStr& operator=(const char* text);
  virtual ~ConduitStr();

  const char* c_str() const { return buff_; }
  operator const char*() const { return buff_; }
  char operator[](unsigned i) const { return buff_[i]; }
  bool isEmpty() const { return buff_[0] == '\0'; }
  unsigned length() const;
  bool operator==(const ConduitStr& other) const;
  bool operator!=(const ConduitStr& other) const { return !(*this == other); }
  bool operator<(const ConduitStr& other) const;
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }
  void reset();

 private:
  void assign(const char* text);
  char* buff_;
};

class ConduitStrList {
 public:
  ConduitStrList();
  ConduitStrList(const ConduitStrList& other);
  ConduitStrList& operator=(const ConduitStrList& other);
  virtual ~ConduitStrList();

  unsigned size() const { return static_cast<unsigned>(list_->size()); }
  const char* getStr(unsigned index) const;
  const char* operator[](unsigned index) const { return getStr(index); }
  void push_back(const char* text);
  void reserve(int n);
  void resize(int n);
  bool operator==(const ConduitStrList& other) const { return *list_ == *other.list_; }

 private:
  std::vector<std::string>* list_;
};

class ConduitNodeId {
 public:
  ConduitNodeId(const char* id = "") : id_(id) {}  // NOLINT
  ConduitNodeId(const ConduitStr& id) : id_(id) {}  // NOLINT
  ConduitNodeId(const ConduitNodeId&) = default;
  ConduitNodeId& operator=(const ConduitNodeId&) = default;
  virtual ~ConduitNodeId() = default;
  void setId(const char* id) { id_ = id; }
  const char* id() const { return id_.c_str(); }
  bool operator==(const ConduitNodeId& other) const { return id_ == other.id_; }
  bool operator<(const ConduitNodeId& other) const { return id_ < other.id_; }

 private:
  ConduitStr id_;
};

class ConduitFrameId {
 public:
  ConduitFrameId(const char* id = "") : id_(id) {}  // NOLINT
  ConduitFrameId(const ConduitStr& id) : id_(id) {}  // NOLINT
  ConduitFrameId(const ConduitFrameId&) = default;
  ConduitFrameId& operator=(const ConduitFrameId&) = default;
  virtual ~ConduitFrameId() = default;
  void setId(const char* id) { id_ = id; }
  const char* id() const { return id_.c_str(); }

 private:
  ConduitStr id_;
};
