// File-backed key store: keys are folders, values are files (see regstore.h).
//
// Every lookup walks the key path one level at a time. A level is first tried under its
// exact (encoded) name; when that is missing the folder is scanned for a name that is
// equal without regard to ASCII case, so "SOFTWARE\maker" finds "Software\Maker". Names
// beginning with "." never come from encoding and are the store's own temporary files.
#include "platform/registry/regstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fcplatform {
namespace {

// File name of the unnamed value. EncodeName escapes a leading "@", so a value really named "@" is
// stored as "%40" and cannot collide with it.
constexpr const char* kDefaultValueFile = "@";

// Neither character can be part of a key name. Value names are never split, so in them "\" stays
// as it is and "/" is stored as "%2F".
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Splits a key path into its levels; empty levels (doubled or trailing separators) vanish.
std::vector<std::string> SplitKeyPath(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (IsSeparator(c)) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// The file name of a key or value name: percent-encodes what a file name cannot carry.
std::string EncodeName(std::string_view name) {
  if (name.empty()) return kDefaultValueFile;
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because a UTF-8 byte of 0x80 or more could be negative as a char: it would pass
    // for a control character and index hex out of range.
    unsigned char c = static_cast<unsigned char>(name[i]);
    // "%" is encoded so that decoding has one meaning. A leading "." is encoded to keep names
    // apart from ".", ".." and temporary files: ".x" becomes "%2Ex".
    bool encode = c < 0x20 || c == 0x7F || c == '/' || c == '%' ||
                  (i == 0 && (c == '.' || c == '@'));
    if (encode) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes lower-case digits too, though EncodeName writes upper-case ones; -1 marks any other
// character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses EncodeName: "a%2Fb" gives "a/b". A "%" not followed by two hex digits is kept as it
// stands, so a file name that EncodeName did not make still decodes to something.
std::string DecodeName(const std::string& file) {
  if (file == kDefaultValueFile) return std::string();
  std::string out;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '%' && i + 2 < file.size()) {
      int hi = HexDigit(file[i + 1]);
      int lo = HexDigit(file[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += file[i];
  }
  return out;
}

// Folds A to Z only, whatever the locale. Bytes of non-ASCII letters must match exactly, so "É"
// and "é" are different names.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Names equal but for case are ordered by their bytes ("Maker" before "maker"), so the positions
// of different names do not depend on the order readdir gives.
bool LessNoCase(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

enum class EntryKind { Folder, File };

// Uses lstat, so a symbolic link is neither a folder nor a file here, whatever it points to.
bool IsKind(const std::string& path, EntryKind kind) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return kind == EntryKind::Folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// The decoded names of the entries of one kind in folder, sorted without regard to case,
// each with its file name.
std::vector<std::pair<std::string, std::string>> ListEntries(const std::string& folder,
                                                             EntryKind kind) {
  std::vector<std::pair<std::string, std::string>> out;
  DIR* d = opendir(folder.c_str());
  // A folder that cannot be opened lists as empty, so callers cannot tell the two apart from the
  // result.
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Passes over "." and "..", and over temporary files, so a write in progress never shows up as
    // a value.
    if (e->d_name[0] == '.') continue;
    std::string file = e->d_name;
    if (!IsKind(folder + "/" + file, kind)) continue;
    out.emplace_back(DecodeName(file), file);
  }
  closedir(d);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return LessNoCase(a.first, b.first); });
  return out;
}

// The file name under which name exists in folder as an entry of kind, or empty.
std::string FindEntry(const std::string& folder, std::string_view name, EntryKind kind) {
  std::string exact = EncodeName(name);
  // 255 bytes is the usual Linux limit for one file name, and it applies after encoding: a value
  // name of 86 slashes takes 258 bytes and is refused.
  if (exact.size() > 255) return std::string();
  // The exact name costs one lstat instead of a folder scan, and it wins when entries differ only
  // in case.
  if (IsKind(folder + "/" + exact, kind)) return exact;
  for (const auto& [decoded, file] : ListEntries(folder, kind)) {
    if (EqualNoCase(decoded, name)) return file;
  }
  return std::string();
}

bool MakeFolders(const std::string& path) {
  // Creates every missing folder of an absolute or relative path.
  std::string cur;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty()) {
      if (!cur.empty() && cur.back() != '/') cur += '/';
      cur += part;
      // A folder that already exists, or that another process has just made, is fine. EEXIST also
      // comes for a file of that name, hence the check of the kind after it.
      if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
      if (!IsKind(cur, EntryKind::Folder)) return false;
    }
    i = j + 1;
  }
  return true;
}

// An empty $HOME counts as unset; otherwise the user root would become
// "/.config/renderqueue/registry".
std::string HomeFolder() {
  const char* home = getenv("HOME");
  return home && *home ? home : "/root";
}

// write may take only part of the data, so the loop goes on from the first byte not yet written.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A variable that is set but empty counts as unset. Trailing slashes go because callers append "/"
// and a name, but a root of "/" alone stays.
std::string RegRootFolder(RegRoot root) {
  std::string folder;
  if (root == RegRoot::LocalMachine) {
    const char* env = getenv("FC_REGISTRY_MACHINE_ROOT");
    folder = env && *env ? env : "/var/lib/renderqueue/registry";
  } else {
    const char* env = getenv("FC_REGISTRY_USER_ROOT");
    if (env && *env) {
      folder = env;
    } else {
      const char* xdg = getenv("XDG_CONFIG_HOME");
      folder = (xdg && *xdg ? std::string(xdg) : HomeFolder() + "/.config") +
               "/renderqueue/registry";
    }
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Does the work of Open, Create and OpenSub. folder_ is cleared first and set only after the last
// level, so a failed walk leaves the key closed. base is a copy, which lets a key open its own
// subkey: clearing folder_ does not touch it. Levels created before a failure stay on disk.
bool RegKey::Walk(std::string base, std::string_view path, bool create) {
  folder_.clear();
  if (create) {
    if (!MakeFolders(base)) return false;
  } else if (!IsKind(base, EntryKind::Folder)) {
    return false;
  }
  for (const std::string& level : SplitKeyPath(path)) {
    std::string file = FindEntry(base, level, EntryKind::Folder);
    if (file.empty()) {
      if (!create) return false;
      // A new level keeps the caller's spelling; an existing one is followed under the spelling on
      // disk.
      file = EncodeName(level);
      if (file.size() > 255) return false;
      // EEXIST may mean that another process made the level since the lookup, or that a value has
      // this name; the next check refuses the latter.
      if (mkdir((base + "/" + file).c_str(), 0755) != 0 && errno != EEXIST) return false;
      if (!IsKind(base + "/" + file, EntryKind::Folder)) return false;
    }
    base += "/" + file;
  }
  // A path without levels ends here with base unchanged, so it opens the starting folder itself.
  folder_ = base;
  return true;
}

bool RegKey::Open(RegRoot root, std::string_view path) {
  return Walk(RegRootFolder(root), path, false);
}

bool RegKey::Create(RegRoot root, std::string_view path) {
  return Walk(RegRootFolder(root), path, true);
}

bool RegKey::OpenSub(const RegKey& parent, std::string_view subpath) {
  if (!parent.IsOpen()) {
    folder_.clear();
    return false;
  }
  return Walk(parent.folder_, subpath, false);
}

bool RegKey::Exists(RegRoot root, std::string_view path) {
  RegKey key;
  return key.Open(root, path);
}

// False for a missing value and for an unknown type line; in the second case data has already been
// filled.
bool RegKey::ReadValue(std::string_view name, RegType& type, std::string& data) const {
  type = RegType::None;
  if (!IsOpen()) return false;
  std::string file = FindEntry(folder_, name, EntryKind::File);
  if (file.empty()) return false;
  int fd = open((folder_ + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Only the first newline separates type from data, so data may hold more: "sz\na\nb" reads as
  // "a\nb". A file with just "sz" is an empty string.
  size_t nl = content.find('\n');
  std::string head = content.substr(0, nl);
  data = nl == std::string::npos ? std::string() : content.substr(nl + 1);
  if (head == "sz") {
    type = RegType::String;
  } else if (head == "dword") {
    type = RegType::Dword;
  } else {
    return false;
  }
  return true;
}

bool RegKey::WriteValue(std::string_view name, RegType type, const std::string& data) {
  if (!IsOpen()) return false;
  // Reusing the file found keeps the first spelling: writing "path" when "Path" exists replaces
  // "Path" and adds no second value.
  std::string file = FindEntry(folder_, name, EntryKind::File);
  if (file.empty()) file = EncodeName(name);
  if (file.size() > 255) return false;
  // The temporary file must be in the same folder, since rename is atomic only within one file
  // system.
  std::string tmp = folder_ + "/.value.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::string content = (type == RegType::String ? "sz\n" : "dword\n") + data;
  // mkostemp creates the file with mode 0600, so it is opened for reading by others here. fsync
  // comes before the rename, so that the name does not come to point at data still unwritten after
  // a crash.
  bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, content) && fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  // Fails when a subkey has this name, as a file cannot replace a folder.
  if (ok) ok = rename(tmp.c_str(), (folder_ + "/" + file).c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool RegKey::GetString(std::string_view name, std::string& out) const {
  RegType type;
  std::string data;
  if (!ReadValue(name, type, data) || type != RegType::String) return false;
  out = data;
  return true;
}

bool RegKey::SetString(std::string_view name, std::string_view value) {
  return WriteValue(name, RegType::String, std::string(value));
}

bool RegKey::GetDword(std::string_view name, uint32_t& out) const {
  RegType type;
  std::string data;
  if (!ReadValue(name, type, data) || type != RegType::Dword) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an old error would look like a bad
  // number. 4294967296 fits its result type and is refused by the range check instead.
  errno = 0;
  unsigned long long v = strtoull(data.c_str(), &end, 10);
  if (end == data.c_str() || errno != 0 || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool RegKey::SetDword(std::string_view name, uint32_t value) {
  return WriteValue(name, RegType::Dword, std::to_string(value));
}

bool RegKey::DeleteValue(std::string_view name) {
  if (!IsOpen()) return false;
  std::string file = FindEntry(folder_, name, EntryKind::File);
  if (file.empty()) return false;
  return unlink((folder_ + "/" + file).c_str()) == 0;
}

// Lists the folder anew on each call, so positions shift when values come or go between calls.
bool RegKey::EnumValue(uint32_t index, std::string& name, RegType& type,
                       std::string& data) const {
  if (!IsOpen()) return false;
  auto entries = ListEntries(folder_, EntryKind::File);
  if (index >= entries.size()) return false;
  name = entries[index].first;
  // An unreadable value is still reported, with type None and no data, so that false keeps meaning
  // the end of the list.
  if (!ReadValue(name, type, data)) {
    type = RegType::None;
    data.clear();
  }
  return true;
}

// Positions are those of the moment: once the subkey at 0 is deleted, the next one is at 0.
bool RegKey::EnumKey(uint32_t index, std::string& name) const {
  if (!IsOpen()) return false;
  auto entries = ListEntries(folder_, EntryKind::Folder);
  if (index >= entries.size()) return false;
  name = entries[index].first;
  return true;
}

bool RegKey::DeleteKey(std::string_view subpath) {
  // An empty subpath would open this key itself and delete it.
  if (!IsOpen() || SplitKeyPath(subpath).empty()) return false;
  RegKey victim;
  if (!victim.OpenSub(*this, subpath)) return false;
  // Checked before any file is removed, so a key with subkeys keeps its values.
  if (!ListEntries(victim.folder_, EntryKind::Folder).empty()) return false;
  DIR* d = opendir(victim.folder_.c_str());
  if (!d) return false;
  std::vector<std::string> files;
  // Reads the folder directly because ListEntries hides names beginning with "."; a leftover
  // temporary file would make rmdir fail.
  while (dirent* e = readdir(d)) {
    std::string file = e->d_name;
    if (file == "." || file == "..") continue;
    files.push_back(file);
  }
  closedir(d);
  for (const std::string& file : files) {
    std::string path = victim.folder_ + "/" + file;
    if (IsKind(path, EntryKind::Folder)) return false;
    // A file that someone else has removed meanwhile is no failure.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  }
  // rmdir removes only an empty folder, so an entry added since the listing makes this fail and is
  // kept.
  return rmdir(victim.folder_.c_str()) == 0;
}

}  // namespace fcplatform
