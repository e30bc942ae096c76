// Text values of the Conduit client API: an owned byte string, a list of strings, and the
// opaque node and frame identifiers a server chooses.
//
// ConduitStr never gives a null pointer and holds no NUL: its text ends at the first NUL of
// what it is given. Every empty value gives one shared empty text and costs no allocation. A
// std::string given up by its caller (a document of tens of megabytes) is taken over and
// handed back without a copy. Comparisons are byte-wise (unsigned). None of these classes is
// thread-safe.
#pragma once

#include <string>
#include <vector>

class ConduitStr {
 public:
  ConduitStr(const char* text = nullptr);  // NOLINT: converts like a text
  ConduitStr(const ConduitStr& other);
  ConduitStr(ConduitStr&& other) noexcept;
  ConduitStr& operator=(const ConduitStr& other);
  ConduitStr& operator=(ConduitStr&& other) noexcept;
  ConduitStr& operator=(const char* text);
  // Takes the text over, up to its first NUL.
  ConduitStr& operator=(std::string&& text);
  virtual ~ConduitStr();

  // Hands the text over and is empty after.
  std::string release();
  const char* c_str() const { return text_.empty() ? kEmpty : text_.c_str(); }
  operator const char*() const { return c_str(); }
  char operator[](unsigned i) const { return c_str()[i]; }
  bool isEmpty() const { return text_.empty(); }
  unsigned length() const;
  bool operator==(const ConduitStr& other) const;
  bool operator!=(const ConduitStr& other) const { return !(*this == other); }
  bool operator<(const ConduitStr& other) const;
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }
  void reset();

 private:
  // The one text every empty value gives.
  static constexpr const char* kEmpty = "";
  void assign(const char* text);
  std::string text_;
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
  // Takes the text over, up to its first NUL.
  void push_back(std::string&& text);
  // Hands every text over and is empty after.
  std::vector<std::string> release();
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
