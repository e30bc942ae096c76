// The rows of the manager properties dialog and of the client list dialog, built from the
// manager's records without a toolkit (the dialogs in monitordialogs.h show them).
//
// CheezyRows is the property list's row writer: headings (a text by id, unindented), blank
// rows (" "), value rows (title after six blanks, a text) and number rows (title by id after
// six blanks, "%d"), appended one after another.
//
// User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "datamodel/api/managerapi.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/records/recordlists.h"
#include "foundation/system/libentry.h"

namespace monitor {

struct PropertyRow {
  std::wstring title;
  std::wstring value;
};

class CheezyRows {
 public:
  using Strings = std::function<std::wstring(int id)>;
  explicit CheezyRows(Strings strings) : strings_(std::move(strings)) {}
  void Heading(int id) { rows_.push_back({strings_(id), L""}); }
  void Blank() { rows_.push_back({L" ", L""}); }
  void Value(const std::wstring& title, const std::wstring& value) { rows_.push_back({L"      " + title, value}); }
  void Value(int titleId, const std::wstring& value) { Value(strings_(titleId), value); }
  void Number(int titleId, int64_t value) { Value(strings_(titleId), std::to_wstring(value)); }
  const std::vector<PropertyRow>& Rows() const { return rows_; }
  std::wstring S(int id) const { return strings_(id); }

 private:
  Strings strings_;
  std::vector<PropertyRow> rows_;
};

// The module type's name: 1 string 61389, 2 61245, 3 61275, 4 61260, any other 61395.
int ModuleTypeText(uint32_t type);
// "%d.%d.%d.%d" of the module's version.
std::wstring ModuleVersion(const tag_nrModuleInfo& module);
// A boot or other calendar time as a long date and time ("Monday, 14 December 2026 04:20:48").
std::wstring LongDateTime(const tag_GTIME& time);

// A blank row, heading 61397 and each module's heading and rows (named plug-in modules
// with the labels 61392, 61393, 61396 around their name; others 61398, 61399, 61239).
void AppendModuleRows(CheezyRows& rows, const nrCModuleInfoList& modules);

// The product's version label and build as the About box shows them.
inline constexpr const wchar_t* kProductVersionLabel = L"2016";
inline constexpr int kProductBuild = 1727;

// The About box's rows: the program (its version and folder), the core library (its version
// and path) and the plug-in modules (each one's version and path), in that order; a module
// without name and path (the adapters' stand-in) gives no rows.
std::vector<PropertyRow> AboutRows(const CheezyRows::Strings& strings, const std::wstring& programFolder,
                                   const tag_nrModuleInfo& library, const std::wstring& libraryPath,
                                   nrPluginManager* plugins);
// The About box's texts: the rights line (61407), the product line (61408) and the legal
// notice (4051); its list's column titles and widths.
enum AboutText : int {
  kStrAboutRights = 61407,
  kStrAboutProduct = 61408,
  kStrAboutLegalNotice = 4051,
  kStrAboutProgram = 61386,
  kStrAboutVersion = 61385,
  kStrAboutFolder = 61387,
  kStrAboutLibrary = 61389,
  kStrAboutLibraryVersion = 61388,
  kStrAboutLibraryPath = 61390,
  kStrAboutPlugins = 61270,
};

// The manager properties rows: the manager section from info, the plug-ins (from the
// interface; a failed request reads as an empty list), the network counters and, when the
// module list can be fetched, the modules.
std::vector<PropertyRow> ManagerPropertyRows(const tag_QstManagerInfo& info, nrManagerApi22* api,
                                             const CheezyRows::Strings& strings);

// One row of the client list: computer, user, control text (61215 holds control, 61244 not),
// address, platform.
std::vector<std::vector<std::wstring>> ClientListRows(nrManagerApi* api, const CheezyRows::Strings& strings);

// Column titles of the two dialogs.
inline constexpr int kPropertyColumns[2] = {61234, 61252};
inline constexpr int kClientColumns[5] = {61209, 61251, 61248, 61229, 61237};

}  // namespace monitor
