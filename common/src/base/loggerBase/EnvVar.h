// Typed settings of the Conduit library, read from environment variables.
//
// An EnvVar<T> record (T = bool, int or std::string) is declared with static storage in the
// unit that uses the setting and is initialised at compile time, so it is valid before any
// constructor runs:
//   EnvVar<bool> verboseVar = {"ZT_MSG_VERBOSE", false, nullptr, 0, false, false, false};
//   RegEnvVar<bool> verboseReg(__FILE__, verboseVar);
// The variable is read on first use (get, set, or the registration), then kept:
//   bool: unset gives the default; exactly "false", "FALSE" or "0" gives false; any other
//         value, the empty one and "False" included, gives true;
//   int: unset gives the default; else the text as atoi reads it (not a number: 0);
//   std::string: unset gives the default; else the text (empty stays empty).
// set() stores a value unless the record is locked and calls the change callback.
// A RegEnvVar<T> handle lists the record in the process-wide EnvVarRegistry.
//
// First reads are meant to happen at start-up (registration reads the record); records are
// not locked. A string record's texts are never freed: a thread may still read them while
// the process exits.
#pragma once

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace Conduit {

// Type codes used to check that two settings of one name agree.
template <class T> struct EnvVarTypeCode { static constexpr int value = 0; };
template <> struct EnvVarTypeCode<std::string> { static constexpr int value = 1; };
template <> struct EnvVarTypeCode<bool> { static constexpr int value = 2; };
template <> struct EnvVarTypeCode<int> { static constexpr int value = 3; };
template <> struct EnvVarTypeCode<float> { static constexpr int value = 4; };

using EnvVarCallback = void (*)(int);

namespace EnvVarText {
bool readBool(const char* text, bool def);
int readInt(const char* text, int def);
char* copy(const char* text);  // heap copy, never freed
}  // namespace EnvVarText

template <class T>
struct EnvVar {
  const char* name;
  bool initialised;
  EnvVarCallback callback;
  int callbackArg;
  T def;
  T value;
  bool locked;

  void read();
  T get() {
    if (!initialised) read();
    return value;
  }
  void set(T v) {
    if (!initialised) read();
    if (locked) return;
    value = v;
    if (callback != nullptr) callback(callbackArg);
  }
  // Sets every registered record of this name (the record itself included), so that all
  // their change callbacks run.
  void setRegistered(T v);
};

template <>
inline void EnvVar<bool>::read() {
  initialised = true;
  value = EnvVarText::readBool(std::getenv(name), def);
}

template <>
inline void EnvVar<int>::read() {
  initialised = true;
  value = EnvVarText::readInt(std::getenv(name), def);
}

// The string record keeps C strings so that it can be initialised at compile time: the
// default points at a literal until the first read and at a heap copy after it.
template <>
struct EnvVar<std::string> {
  const char* name;
  bool initialised;
  EnvVarCallback callback;
  int callbackArg;
  const char* def;
  char* value;
  bool locked;

  void read() {
    def = EnvVarText::copy(def != nullptr ? def : "");
    initialised = true;
    const char* env = std::getenv(name);
    value = EnvVarText::copy(env != nullptr ? env : def);
  }
  std::string get() {
    if (!initialised) read();
    return value != nullptr ? std::string(value) : std::string();
  }
  void set(const std::string& v) {
    if (!initialised) read();
    if (locked) return;
    value = EnvVarText::copy(v.c_str());  // the old text stays valid for concurrent readers
    if (callback != nullptr) callback(callbackArg);
  }
  bool isDefault() {
    if (!initialised) read();
    return std::strcmp(value != nullptr ? value : "", def != nullptr ? def : "") == 0;
  }
};

// The registration handle of one setting.
class BaseRegEnvVar {
 public:
  explicit BaseRegEnvVar(const char* file) : file_(file != nullptr ? file : "") {}
  BaseRegEnvVar(const BaseRegEnvVar&) = delete;
  BaseRegEnvVar& operator=(const BaseRegEnvVar&) = delete;
  virtual ~BaseRegEnvVar();
  virtual const char* getName() const = 0;
  virtual int getType() const = 0;
  virtual void getValueString(char* buffer, int size) const = 0;
  virtual void getDefaultString(char* buffer, int size) const = 0;
  virtual bool isLocked() const = 0;
  virtual void print(std::ostream& out) const = 0;
  // Each handle accepts only the overload of its own type; the others fail a check.
  virtual void setValue(std::string value);
  virtual void setValue(float value);
  virtual void setValue(int value);
  virtual void setValue(bool value);

  const std::string& getFile() const { return file_; }

 protected:
  static void copyText(char* buffer, int size, const char* text);
  void addToRegistry();
  void removeFromRegistry();

 private:
  std::string file_;
};

// The process-wide list of registered settings, in order of registration. Created on the
// first registration and never deleted.
class EnvVarRegistry {
 public:
  enum Field { NAME = 0, VALUE = 1, DEFAULT = 2, FILE = 3 };

  static EnvVarRegistry& getInstance();

  virtual ~EnvVarRegistry();
  virtual BaseRegEnvVar* getVar(int index) = 0;
  // Indexes of the handles whose field equals text (caseSensitive) or contains it ignoring
  // case (not caseSensitive); an empty text matches nothing.
  virtual std::vector<int>& find(std::vector<int>& out, const std::string& text, int field,
                                 bool caseSensitive) = 0;
  virtual int size() = 0;
  virtual void registerVar(BaseRegEnvVar* var) = 0;
  virtual void unregisterVar(BaseRegEnvVar* var) = 0;
  virtual void dump(std::ostream& out) = 0;
  virtual void dumpHtml(std::ostream& out) = 0;
};

template <class T>
class RegEnvVar : public BaseRegEnvVar {
 public:
  RegEnvVar(const char* file, EnvVar<T>& var) : BaseRegEnvVar(file), var_(var) {
    if (!var_.initialised) var_.read();
    addToRegistry();
  }
  // Leaves the registry and marks the record unread, so that a later use reads it again.
  ~RegEnvVar() override {
    removeFromRegistry();
    var_.initialised = false;
  }
  const char* getName() const override { return var_.name; }
  int getType() const override { return EnvVarTypeCode<T>::value; }
  void getValueString(char* buffer, int size) const override;
  void getDefaultString(char* buffer, int size) const override;
  bool isLocked() const override { return var_.locked; }
  void print(std::ostream& out) const override;
  using BaseRegEnvVar::setValue;
  void setValue(T value) override { var_.set(value); }

 private:
  EnvVar<T>& var_;
};

template <>
inline void RegEnvVar<bool>::getValueString(char* buffer, int size) const {
  copyText(buffer, size, var_.get() ? "true" : "false");
}
template <>
inline void RegEnvVar<bool>::getDefaultString(char* buffer, int size) const {
  copyText(buffer, size, var_.def ? "true" : "false");
}
template <>
inline void RegEnvVar<bool>::print(std::ostream& out) const {
  out << "file : " << getFile() << "\n"
      << "name : " << var_.name << "\n"
      << "value : " << (var_.get() ? 1 : 0) << "\n";
}

template <>
inline void RegEnvVar<int>::getValueString(char* buffer, int size) const {
  copyText(buffer, size, std::to_string(var_.get()).c_str());
}
template <>
inline void RegEnvVar<int>::getDefaultString(char* buffer, int size) const {
  copyText(buffer, size, std::to_string(var_.def).c_str());
}
template <>
inline void RegEnvVar<int>::print(std::ostream& out) const {
  out << "file : " << getFile() << "\n"
      << "name : " << var_.name << "\n"
      << "value : " << var_.get() << "\n";
}

template <>
inline void RegEnvVar<std::string>::getValueString(char* buffer, int size) const {
  copyText(buffer, size, var_.get().c_str());
}
template <>
inline void RegEnvVar<std::string>::getDefaultString(char* buffer, int size) const {
  copyText(buffer, size, var_.def != nullptr ? var_.def : "");
}
template <>
inline void RegEnvVar<std::string>::print(std::ostream& out) const {
  out << "file : " << getFile() << "\n"
      << "name : " << var_.name << "\n"
      << "value : " << var_.get() << "\n";
}

// Sets every registered setting named like this record (type checked), this record too.
void setRegisteredBool(const char* name, bool value);

template <>
inline void EnvVar<bool>::setRegistered(bool v) {
  if (!initialised) read();
  setRegisteredBool(name, v);
}

}  // namespace Conduit
