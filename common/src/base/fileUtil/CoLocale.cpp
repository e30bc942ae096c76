// The localized-string registry; see colocale.h.
#include "fileUtil/CoLocale.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "fileUtil/CoConfigFileReader.h"
#include "fileUtil/CoFileIO.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"

namespace Conduit {

namespace {

// Keeps tag and text pairs in one table guarded by one mutex. Entry constructors append to it,
// load() sorts it and overwrites texts in place, and getString() and dump() read it. Lookup
// returns the first match in table order, so for a duplicated tag the entry registered first wins,
// before and after the stable sort. An Entry's own text() stays as constructed, because load()
// changes the table's copy only.
struct EntryTable {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> entries;  // tag, text
};

// Made on first use and never destroyed: entries of other static objects may outlive main.
EntryTable& entryTable() {
  static EntryTable* r = new EntryTable;
  return *r;
}

}  // namespace

CoLocale::Entry::Entry(const char* tag, const char* text) : tag_(tag ? tag : ""), text_(text ? text : "") {
  EntryTable& r = entryTable();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.entries.emplace_back(tag_, text_);
}

void CoLocale::load(const char* path, const char* language) {
  EntryTable& r = entryTable();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::stable_sort(r.entries.begin(), r.entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!path || !*path || !language || !*language) return;
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Loading localized '%s' strings from resource file '%s'.",
                                                         language, path);
  CoConfigFileReader reader(path);
  if (reader.getLastErrno())
    CoException(__LINE__, __FILE__).fire(std::strerror(reader.getLastErrno()), "'%s'", path);
  // Tags without a value in the section keep their present text, so a second load() for another
  // language can leave texts of the first in place.
  for (auto& entry : r.entries) {
    std::string text;
    if (reader.get(language, entry.first.c_str(), text, nullptr)) entry.second = text;
  }
}

void CoLocale::dump(const char* path) {
  if (!path || !*path) return;
  EntryTable& r = entryTable();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    CoFileIO out(path);
    out.openFile("wb");
    for (const auto& entry : r.entries) out.write(entry.first + "=" + entry.second + "\n");
    out.closeFile();
  }
  // Posted after the scope above has ended, so the table is not locked while logging.
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postUser)("Locale registry successfully written to '%s'", path);
}

std::string CoLocale::getString(const char* tag) {
  if (!tag) return "Unknown";
  EntryTable& r = entryTable();
  // The text is copied out under the lock, so a later load() does not change the caller's string.
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& entry : r.entries)
    if (entry.first == tag) return entry.second;
  return "Unknown";
}

}  // namespace Conduit
