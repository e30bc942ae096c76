// File-backed key store that stands in for the system registry.
//
// A store has two roots: the machine root (settings of the whole installation) and the
// user root (settings of the current user). A key is a folder, a value is a file inside
// it; subkeys are subfolders. Key paths are written with "\" or "/" between their
// levels ("Software\Maker\Product\1.0"). Names of keys and values are matched without
// regard to ASCII case, as the original store did, and keep the case they were created
// with.
//
// Where the roots live:
//   machine root: $FC_REGISTRY_MACHINE_ROOT, else /var/lib/renderqueue/registry
//   user root:    $FC_REGISTRY_USER_ROOT, else $XDG_CONFIG_HOME/renderqueue/registry,
//                 else ~/.config/renderqueue/registry
// The variables are read at every open, so tests can relocate the store at any time.
//
// On disk: a value file holds its type on the first line ("sz" or "dword") and its data
// after it (UTF-8 text, or the number in decimal). Names are stored percent-encoded
// where they hold characters that a file name cannot carry ("/", "%", control
// characters, a leading "."), so any name the store accepts maps to one file. The
// unnamed (default) value is the file "@". Values are replaced atomically (a temporary
// file in the key's folder, flushed and renamed over the old one). Since keys and values
// share the key's folder, a subkey and a value of the same name cannot live side by side
// (the second one is refused); the system never needs both.
//
// Thread safety: a RegKey object is used by one thread at a time; separate objects may
// work on the same keys at once (the file system serialises them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fcplatform {

enum class RegRoot { LocalMachine, CurrentUser };

enum class RegType { None, String, Dword };

// The folder a root lives in (without a trailing "/").
std::string RegRootFolder(RegRoot root);

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // Opens an existing key; false (and closed) when any level is missing.
  bool Open(RegRoot root, std::string_view path);
  // Opens a key, creating every missing level; false when a level cannot be created.
  bool Create(RegRoot root, std::string_view path);
  // Opens an existing subkey of this open key.
  bool OpenSub(const RegKey& parent, std::string_view subpath);
  bool IsOpen() const { return !folder_.empty(); }
  void Close() { folder_.clear(); }
  // True when the key exists.
  static bool Exists(RegRoot root, std::string_view path);

  // A string value; false when it is missing or is not a string.
  bool GetString(std::string_view name, std::string& out) const;
  bool SetString(std::string_view name, std::string_view value);
  bool GetDword(std::string_view name, uint32_t& out) const;
  bool SetDword(std::string_view name, uint32_t value);
  bool DeleteValue(std::string_view name);

  // The value at position index in name order (case-insensitive); false past the end.
  bool EnumValue(uint32_t index, std::string& name, RegType& type, std::string& data) const;
  // The subkey at position index in name order; false past the end.
  bool EnumKey(uint32_t index, std::string& name) const;

  // Deletes a subkey of this key (subpath may name several levels) with its values.
  // A key that still has subkeys is not deleted: false, as on the original store.
  bool DeleteKey(std::string_view subpath);

  // The folder that holds this key (empty when closed); for diagnostics and tests.
  const std::string& Folder() const { return folder_; }

 private:
  bool Walk(std::string base, std::string_view path, bool create);
  bool ReadValue(std::string_view name, RegType& type, std::string& data) const;
  bool WriteValue(std::string_view name, RegType type, const std::string& data);

  std::string folder_;
};

}  // namespace fcplatform
