// Directory scanning; see cofilescanner.h.
#include "fileUtil/CoFileScanner.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <strings.h>
#include <typeinfo>

#include "loggerBase/CoMsg.h"
#include "loggerBase/EnvVar.h"
#include "osal/CoException.h"
#include "osal/StringUtil.h"

namespace Conduit {

namespace {

// Walks a directory tree and passes each entry that the filters accept to a virtual callback,
// which CoFileScanner uses to fill a path list. scan() starts the recursive scanDir() with an
// empty relative path, and each level joins the entry name to both the full and the relative path.
// Filters run in the order they were added; the first rejection ends the chain. Sorting is a
// separate step on the collected list, which a new CoFileScanner scan empties first.
EnvVar<bool> scannerDebugVar = {"ZT_CO_FILE_SCANNER_DEBUG", false, nullptr, 0, false, false, false};
RegEnvVar<bool> scannerDebugReg(__FILE__, scannerDebugVar);

bool scannerDebug() { return scannerDebugVar.get(); }

}  // namespace

CoAbstractFileScanner::ExtensionFilter::ExtensionFilter(const char* extension, MatchType type) : type_(type) {
  if (!extension) CoException(__LINE__, __FILE__).fire("ExtensionFilter: null extension", nullptr);
  extensions_.push_back(extension);
}

CoAbstractFileScanner::ExtensionFilter::ExtensionFilter(const char* const* extensions, int count, MatchType type)
    : type_(type) {
  if (!extensions) CoException(__LINE__, __FILE__).fire("ExtensionFilter: null extensions", nullptr);
  // A count of zero or less leaves the list empty, so INCLUDE then rejects files and EXCLUDE
  // accepts them.
  for (int i = 0; i < count; ++i) {
    if (!extensions[i]) CoException(__LINE__, __FILE__).fire("ExtensionFilter: null extension", nullptr);
    extensions_.push_back(extensions[i]);
  }
}

CoAbstractFileScanner::ExtensionFilter::ExtensionFilter(const std::vector<std::string>& extensions, MatchType type)
    : extensions_(extensions), type_(type) {}

bool CoAbstractFileScanner::ExtensionFilter::filter(const CoFilePath& path) const {
  if (path.isDirectory()) return true;
  // The first match decides: with "txt" in the list and a file extension of "TXT", INCLUDE returns
  // true and EXCLUDE false. Without a match, or for a file with no extension, the two results are
  // swapped.
  const std::string ext = path.extension();
  if (!ext.empty())
    for (const std::string& e : extensions_)
      if (strcasecmp(e.c_str(), ext.c_str()) == 0) return type_ == INCLUDE;
  return type_ == EXCLUDE;
}

CoAbstractFileScanner::CoAbstractFileScanner(const CoAbstractFileScanner& other) { *this = other; }

CoAbstractFileScanner& CoAbstractFileScanner::operator=(const CoAbstractFileScanner& other) {
  if (this == &other) return *this;
  filters_.clear();
  for (const auto& f : other.filters_) filters_.emplace_back(f->clone());
  return *this;
}

void CoAbstractFileScanner::addFilter(const Filter& filter) { filters_.emplace_back(filter.clone()); }

void CoAbstractFileScanner::scan(const CoFilePath& dir, const Options& options) {
  scanDir(dir, dir, CoFilePath(), options);
}

bool CoAbstractFileScanner::scanDir(const CoFilePath& dir, const CoFilePath& root, const CoFilePath& relative,
                                    const Options& options) {
  CoFilePath pattern(dir.path(), "*.*");
  if (scannerDebug())
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Scanning for files in '%s'", pattern.path());
  DIR* listing = ::opendir(dir.path());
  if (!listing) CoException(__LINE__, __FILE__).fire("Invalid path", "'%s'", pattern.path());
  // The destructor closes the handle on the early returns and also when a filter, scanFile() or a
  // deeper level throws.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  if (checkAbort()) return false;
  for (;;) {
    // readdir() returns null both at the end and on failure; only errno tells them apart, so it
    // must be zero before the call.
    errno = 0;
    struct dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) CoException(__LINE__, __FILE__).fire("Cannot read directory.", nullptr);
      return true;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (options.skipHidden && name[0] == '.') continue;
    CoFilePath full(dir.path(), name.c_str());
    CoFilePath rel(relative.path(), name.c_str());
    if (scannerDebug()) CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Checking '%s'", full.path());
    bool accepted = true;
    for (const auto& f : filters_)
      if (!f->filter(full)) {
        if (scannerDebug())
          CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Filter '%s' rejected '%s'", typeid(*f).name(),
                                                                full.path());
        accepted = false;
        break;
      }
    if (accepted) {
      // A rejected directory never gets here, so its whole subtree is skipped. With depth 1 a
      // sub-directory is entered at depth 0, where its own sub-directories go to scanFile() like
      // files; an entered directory is not reported itself.
      if (options.depth >= 1 && full.isDirectory()) {
        Options deeper = options;
        deeper.depth -= 1;
        if (!scanDir(full, root, rel, deeper)) return false;
      } else {
        scanFile(full, root, rel);
      }
    }
    if (checkAbort()) return false;
  }
}

void CoFileScanner::scan(const CoFilePath& dir, const Options& options) {
  paths_.clear();
  CoAbstractFileScanner::scan(dir, options);
}

void CoFileScanner::scanFile(const CoFilePath& path, const CoFilePath&, const CoFilePath& relative) {
  paths_.push_back((flags_ & RELATIVE_PATHS) ? relative : path);
}

void CoFileScanner::sort(bool natural) {
  // Equal base names, for example from different sub-directories, end up in no defined order,
  // since std::sort is not stable.
  std::sort(paths_.begin(), paths_.end(), [natural](const CoFilePath& a, const CoFilePath& b) {
    const std::string x = a.baseName(), y = b.baseName();
    return natural ? StringUtil::alphaNumCompare(x, y, true) < 0 : x < y;
  });
}

}  // namespace Conduit
