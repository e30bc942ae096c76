// The product catalogue and the fenced removal of one product (see catalogue.h).
#include "platform/sweepcore/catalogue.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "foundation/core/textcodec.h"

namespace sweepcore {

namespace fs = std::filesystem;

namespace {

// Carriage returns count as blanks, so a file with CRLF line ends parses the same as one with LF.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// True when p lies strictly inside root (both canonical, compared by whole components).
bool StrictlyInside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  // Comparing components rather than characters keeps /opt/ab out of /opt/a: the last components
  // "ab" and "a" differ. A path that runs out before the root does is refused too.
  for (; r != root.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the root
    if (q == p.end() || *q != *r) return false;
  }
  // Something must be left after the root's components, so the root itself does not count as
  // inside.
  return q != p.end() && !q->empty();
}

}  // namespace

fs::path Catalogue::Folder() {
  // A variable that is set but empty counts as unset.
  const char* env = std::getenv("SWEEPCORE_ROOT");
  if (env != nullptr && *env != '\0') return fs::path(env);
  return fs::path("/opt/quillstone/products");
}

// Fills entry in place: a repeated single-value key overwrites the earlier value, while sub,
// depends and path add up. Unknown keys and lines without "=" are skipped, and only a missing code
// makes the result false.
bool ParseProductFile(const std::string& text, const fs::path& folder, CatalogueEntry* entry) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    // The first "=" splits the line, so "name = a=b" gives the value "a=b".
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(t.substr(0, eq));
    const std::string value = Trim(t.substr(eq + 1));
    const std::wstring wide = fc::Utf8ToWide(value);
    if (key == "code") {
      entry->record.productCode = wide;
    } else if (key == "name") {
      entry->record.productName = wide;
    } else if (key == "group") {
      entry->record.groupKey = wide;
    } else if (key == "groupname") {
      entry->record.groupName = wide;
    } else if (key == "icon") {
      entry->record.iconLocation = wide;
    } else if (key == "root") {
      entry->root = value.empty() ? fs::path() : folder / value;  // an absolute value replaces the folder
    } else if (key == "sub") {
      if (!wide.empty()) entry->subs.push_back(wide);
    } else if (key == "depends") {
      if (!wide.empty()) entry->depends.push_back(wide);
    } else if (key == "path") {
      if (!value.empty()) entry->paths.emplace_back(value);
    }
  }
  return !entry->record.productCode.empty();
}

void Catalogue::Load(const fs::path& folder) {
  entries_.clear();
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".product" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes files load in the same order on each run.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    CatalogueEntry entry;
    entry.file = file;
    // The folder is made absolute so that a relative root in the file does not depend on the
    // working directory later.
    if (!in || !ParseProductFile(text.str(), fs::absolute(folder, ec), &entry)) {
      std::cerr << "sweepcore: " << file.string() << " names no product; skipped\n";
      continue;
    }
    // Copied before the entry is moved from, as the key is still needed then.
    const std::wstring code = entry.record.productCode;
    entries_.emplace(code, std::move(entry));
  }
  // Needs a second pass, because a sub product may come from a file loaded after its parent. Subs
  // that are not in the catalogue do not count.
  for (auto& [code, entry] : entries_) {
    entry.record.hasSubProducts = std::any_of(entry.subs.begin(), entry.subs.end(), [&](const std::wstring& s) {
      return s != code && entries_.count(s) != 0;
    });
  }
}

// The pointer refers into entries_, so the next Load invalidates it; the same holds for TopLevel
// and Dependents.
const CatalogueEntry* Catalogue::Find(const std::wstring& code) const {
  auto it = entries_.find(code);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<const CatalogueEntry*> Catalogue::TopLevel() const {
  std::vector<const CatalogueEntry*> out;
  for (const auto& [code, entry] : entries_) {
    bool isSub = false;
    for (const auto& [other, parent] : entries_) {
      // A product that lists itself as a sub still counts as top level.
      if (other != code && std::find(parent.subs.begin(), parent.subs.end(), code) != parent.subs.end()) isSub = true;
    }
    if (!isSub) out.push_back(&entry);
  }
  return out;
}

// Finds direct dependents only; a caller that wants the whole chain must ask again for each
// result.
std::vector<const CatalogueEntry*> Catalogue::Dependents(const std::wstring& code) const {
  std::vector<const CatalogueEntry*> out;
  for (const auto& [other, entry] : entries_) {
    if (std::find(entry.depends.begin(), entry.depends.end(), code) != entry.depends.end()) out.push_back(&entry);
  }
  return out;
}

// One bad path refuses the whole entry. On false, paths may already hold the earlier ones, so use
// it only after true.
bool ResolveRemovalPaths(const CatalogueEntry& entry, std::vector<fs::path>* paths, std::string* why) {
  std::error_code ec;
  if (entry.root.empty()) {
    *why = "no install root";
    return false;
  }
  // canonical fails for a missing folder and resolves links, so the check against "/" also catches
  // a link to it.
  const fs::path root = fs::canonical(entry.root, ec);
  if (ec || !fs::is_directory(root, ec) || root == root.root_path()) {
    *why = "install root " + entry.root.string() + " is not a usable folder";
    return false;
  }
  paths->clear();
  for (const fs::path& listed : entry.paths) {
    // With root /opt/q/a, the listed path "../b" becomes /opt/q/b and is refused below. "bin/"
    // ends in an empty file name, leaves resolved empty and is refused as well.
    const fs::path full = (listed.is_absolute() ? listed : root / listed).lexically_normal();
    const fs::path name = full.filename();
    fs::path resolved;
    if (!name.empty() && name != "." && name != "..") {
      // The folders above the entry with their links followed; the entry itself is not.
      const fs::path parent = fs::weakly_canonical(full.parent_path(), ec);
      if (!ec) resolved = parent / name;
    }
    if (resolved.empty() || !StrictlyInside(root, resolved)) {
      *why = "path " + listed.string() + " lies outside the install root " + root.string();
      return false;
    }
    paths->push_back(resolved);
  }
  return true;
}

bool RemoveProduct(const CatalogueEntry& entry, std::string* why) {
  std::vector<fs::path> paths;
  // Every path is checked before the first one is deleted, so a refused entry loses nothing.
  if (!ResolveRemovalPaths(entry, &paths, why)) return false;
  std::error_code ec;
  for (const fs::path& p : paths) {
    // remove_all removes a link as a link and never descends through one.
    fs::remove_all(p, ec);
    if (ec) {
      *why = "cannot remove " + p.string() + ": " + ec.message();
      return false;
    }
  }
  // The catalogue file goes after the contents: if a deletion fails, the product stays listed and
  // removal can be tried again, since remove_all accepts paths already gone. A catalogue file that
  // no longer exists is a failure without system text.
  if (!fs::remove(entry.file, ec) || ec) {
    *why = "cannot remove the catalogue file " + entry.file.string() + (ec ? ": " + ec.message() : "");
    return false;
  }
  const fs::path root = fs::canonical(entry.root, ec);
  // A root that still holds unlisted files is kept, and failing to remove it does not change the
  // result.
  if (!ec && fs::is_directory(root, ec) && fs::is_empty(root, ec)) fs::remove(root, ec);
  return true;
}

}  // namespace sweepcore
