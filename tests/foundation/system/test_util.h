// Helpers shared by the system tests: a scratch folder, environment changes that are
// undone, whole-file reads and writes, and capture of the global log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"

namespace systest {

namespace fs = std::filesystem;

// UTF-8 text as the library's wide text.
inline std::wstring W(const std::string& s) { return fc::Utf8ToWide(s); }

// A fresh folder under /tmp, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/fc_system_test.XXXXXX";
    char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~ScratchDir() {
    std::error_code ec;
    // Read-only files made by a test must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  const std::string& str() const { return path_; }
  std::wstring wstr() const { return fc::Utf8ToWide(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets or clears environment variables and puts them back at the end.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Clear(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Collects the global log's messages while no log file exists.
class LogCapture : public nrSysLogCB {
 public:
  LogCapture() { QS_SetDefaultLoggerCB(this); }
  ~LogCapture() override { QS_SetDefaultLoggerCB(nullptr); }
  void Log(uint32_t level, const wchar_t* text) override {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.emplace_back(level, text);
  }
  void LogComplete() override {}
  std::vector<std::pair<uint32_t, std::wstring>> Entries() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<uint32_t, std::wstring>> entries_;
};

// The project's source folder (for fixtures such as the resource files).
inline std::string SourceDir() {
  const char* env = getenv("FC_SOURCE_DIR");
  return env && *env ? env : FC_TEST_SOURCE_DIR;
}

}  // namespace systest
