// The engine's product catalogue and the removal of one product.
//
// The catalogue folder holds one UTF-8 file "<anything>.product" per installed product,
// of "key=value" lines (LF or CR LF; lines starting with "#" and blank lines skipped):
//   code=QS-MGR            product code (required; the first file with a code wins)
//   name=Queue Manager     product name
//   group=QS               group key, and groupname= the group's name
//   icon=/path/file.png,0  icon location
//   root=/opt/qs/manager   install root: absolute, or relative to the catalogue folder
//   sub=QS-MGR-DOCS        a sub-product's code (repeatable)
//   depends=QS-LIB         the code of a product this one uses (repeatable)
//   path=bin/manager       a file or folder the product installed (repeatable), relative
//                          to the root or absolute
//
// Removal never touches anything outside the product's install root: every path is
// resolved canonically (the folders above it with their links followed; the entry itself
// is never followed, so a link is removed as a link) and must lie strictly inside the
// canonical root. A product with any path outside, or without a usable root, is refused
// whole before anything is deleted. A removed product loses its listed paths, then its
// catalogue file, then its root folder when that is left empty.
//
// Thread safety: a Catalogue is a snapshot, read by one thread at a time.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/sweepcore/sweepcore.h"

namespace sweepcore {

struct CatalogueEntry {
  ProductRecord record;            // hasSubProducts is set when a listed sub-product exists
  std::vector<std::wstring> subs;
  std::vector<std::wstring> depends;
  std::filesystem::path root;      // as written, made absolute against the catalogue folder
  std::vector<std::filesystem::path> paths;
  std::filesystem::path file;      // the catalogue file
};

class Catalogue {
 public:
  // The folder named by SWEEPCORE_ROOT, or the default.
  static std::filesystem::path Folder();

  // Reads every product file of the folder; unreadable files and files without a code are
  // skipped with a line on the standard error.
  void Load(const std::filesystem::path& folder);

  const CatalogueEntry* Find(const std::wstring& code) const;
  // Products that are no installed product's sub-product, in code order.
  std::vector<const CatalogueEntry*> TopLevel() const;
  // Installed products whose depends= names the code, in code order.
  std::vector<const CatalogueEntry*> Dependents(const std::wstring& code) const;

 private:
  std::map<std::wstring, CatalogueEntry> entries_;
};

// Parses one product file's text; false when it names no code.
bool ParseProductFile(const std::string& text, const std::filesystem::path& folder, CatalogueEntry* entry);

// The product's paths, each checked to lie strictly inside the canonical root, in the
// order listed. False with the reason when the root or any path is refused.
bool ResolveRemovalPaths(const CatalogueEntry& entry, std::vector<std::filesystem::path>* paths, std::string* why);

// Removes the product as described above; false with the reason when it was refused or a
// deletion failed.
bool RemoveProduct(const CatalogueEntry& entry, std::string* why);

}  // namespace sweepcore
