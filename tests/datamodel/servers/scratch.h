// A scratch folder for the data-model tests, whole-file reads and writes, and environment
// variables set for a test's duration.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/core/textcodec.h"

class DataScratch {
 public:
  DataScratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fcdata.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~DataScratch() { std::filesystem::remove_all(path_); }
  DataScratch(const DataScratch&) = delete;
  DataScratch& operator=(const DataScratch&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::wstring WideFile(const std::string& name) const { return fc::Utf8ToWide(File(name)); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file of the test tree (FC_SOURCE_DIR is the project root).
inline std::string SourceFile(const std::string& relative) {
  const char* root = std::getenv("FC_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/" + relative;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};
