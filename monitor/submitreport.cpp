// The submission dialog's logic, its plug-in host, and the module report.
#include "monitor/submitreport.h"

#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"
#include "monitor/managerprops.h"

namespace monitor {

// Computes the enabled state of the dialog's controls, by control id, from the state alone, so it
// can be called again after any change. A check missing from s.checks counts as off: without an
// entry for 1046, both 4023 and 4045 are enabled.
std::map<int, bool> SubmitEnabling(const SubmitState& s) {
  auto on = [&s](int id) {
    auto it = s.checks.find(id);
    return it != s.checks.end() && it->second;
  };
  // The prompt's entry from SubmitPluginEntries carries -1, so it does not count as a choice.
  const bool chosen = s.selectedData >= 0;
  return {
      {4015, !s.pluginOpen},
      {4017, chosen},
      {4022, on(4021)},
      {4044, on(4021)},
      {4027, on(4019)},
      {4023, !on(1046)},
      {4045, !on(1046)},
      {4039, on(4034)},
      {4040, on(4034)},
      {4041, on(4034)},
      {4026, on(4033)},
      {4032, on(4042)},
      {1, chosen && s.nameText},
  };
}

// The item data is the index in the full plug-in list, not the position among the entries. If only
// the second and third of three plug-ins can submit, the entries carry -1, 1 and 2. OpenPlugin
// uses the number as an index, so its list must have the same order.
std::vector<std::pair<std::wstring, int64_t>> SubmitPluginEntries(const std::vector<tagPLUGLIST>& plugins,
                                                                  const std::wstring& prompt) {
  std::vector<std::pair<std::wstring, int64_t>> entries{{prompt, -1}};
  for (size_t i = 0; i < plugins.size(); ++i) {
    if (plugins[i].submit) entries.emplace_back(plugins[i].description, static_cast<int64_t>(i));
  }
  return entries;
}

// Creates the plug-in and its job, then asks the job's nrAppInfo3 to submit. The host counts as
// open only when that call succeeds.
bool SubmitPluginHost::OpenPlugin(int64_t itemData, nrWindowHandle window) {
  // While a plug-in is open, the call goes to that one again, whatever itemData says.
  if (open_) {
    if (auto* info = job_ != nullptr ? dynamic_cast<nrAppInfo3*>(job_->AppInfo()) : nullptr) info->SubmitJob(window);
    return true;
  }
  if (manager_ == nullptr || itemData < 0 || itemData >= static_cast<int64_t>(plugins_.size())) return false;
  const tagPLUGLIST& record = plugins_[static_cast<size_t>(itemData)];
  plugin_ = manager_->CreateInstance(record.name.c_str(), static_cast<uint32_t>(record.version));
  if (plugin_ != nullptr) {
    job_ = plugin_->GeneralJob();
    auto* info = job_ != nullptr ? dynamic_cast<nrAppInfo3*>(job_->AppInfo()) : nullptr;
    if (info != nullptr && info->SubmitJob(window)) {
      index_ = static_cast<int>(itemData);
      open_ = true;
    }
  }
  // Covers failures after the instance was created, such as a missing job or application info of
  // another type, so that neither instance nor job is left behind.
  if (!open_) Release();
  return open_;
}

// The job goes first, because the plug-in that made it has to destroy it and must still exist. The
// pointers are cleared afterwards, so a second call destroys nothing.
void SubmitPluginHost::Release() {
  if (plugin_ != nullptr) {
    if (job_ != nullptr) plugin_->DestroyGeneralJob(job_);
    if (manager_ != nullptr) manager_->DestroyInstance(plugin_);
  }
  plugin_ = nullptr;
  job_ = nullptr;
  index_ = -1;
  open_ = false;
}

// Adds one owner's modules to groups shared by all owners, so the same module on several machines
// ends up together. Element 0 of a group is its key, the rest are report lines. The first module
// stands for the owner and supplies the type and name that start each line.
void CollectModuleLines(ModuleGroups& groups, const nrCModuleInfoList& modules, const std::wstring& quote,
                        const std::wstring& separator, const std::function<std::wstring(int)>& strings) {
  if (modules.Count() == 0) return;
  auto typeName = [&strings](const tag_nrModuleInfo& m) { return strings(ModuleTypeText(m.Type)); };
  const tag_nrModuleInfo& first = modules[0];
  const std::wstring ownerType = typeName(first);
  const std::wstring ownerName = first.Name[0] != L'\0' ? std::wstring(first.Name) : ownerType;
  for (int i = 0; i < modules.Count(); ++i) {
    const tag_nrModuleInfo& m = modules[i];
    std::wstring key;
    if (i == 0) {
      // Owners of types 1 to 3 share one key, so their own lines form a single group whatever
      // their names.
      key = (m.Type >= 1 && m.Type <= 3) ? strings(61389) : typeName(m);
    } else {
      key = m.Name[0] != L'\0' ? std::wstring(m.Name) + L" - " + typeName(m) : typeName(m);
    }
    std::vector<std::wstring>* group = nullptr;
    for (auto& g : groups) {
      // At most one group can match, since a key is appended only after this search found none.
      if (!g.empty() && g[0] == key) group = &g;
    }
    if (group == nullptr) {
      groups.push_back({key});
      group = &groups.back();
    }
    // With tabs and quoting on, a line reads type, name, "path", version. HeaderLine depends on
    // the path being the third field.
    group->push_back(ownerType + separator + ownerName + separator + quote + m.ModulePath + quote + separator +
                     ModuleVersion(m));
  }
}

namespace {

// The report's column headings (one text, tab-separated) joined as the lines are: with the
// chosen separator, and the module path's heading quoted when the paths are.
std::wstring HeaderLine(const std::wstring& headings, const std::wstring& quote, const std::wstring& separator) {
  // Counted from 0, the position of the path in the lines of CollectModuleLines.
  constexpr int kPathColumn = 2;
  std::wstring line;
  size_t start = 0;
  // Ends at the heading with no tab after it, so n tabs give n + 1 columns. With commas and
  // quoting, headings A to D become A,B,"C",D.
  for (int column = 0;; ++column) {
    const size_t tab = headings.find(L'\t', start);
    const std::wstring heading = headings.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start);
    if (column > 0) line += separator;
    line += column == kPathColumn ? quote + heading + quote : heading;
    if (tab == std::wstring::npos) return line;
    start = tab + 1;
  }
}

}  // namespace

// The manager is collected before the servers, which follow in cache order, and groups appear in
// the order their keys were first met. Owners whose modules cannot be read are left out.
std::wstring ModuleReportText(nrCMonitor& cache, const ReportChoice& choice,
                              const std::function<std::wstring(int)>& strings) {
  static const wchar_t* const kSeparators[] = {L"\t", L",", L" "};
  // A choice outside 0 to 2 falls back to the tab.
  const std::wstring separator = kSeparators[choice.separator >= 0 && choice.separator <= 2 ? choice.separator : 0];
  const std::wstring quote = choice.quote ? L"\"" : L"";
  std::wstring text;
  if (choice.header == 0) text += HeaderLine(strings(kStrModuleReportHeader), quote, separator) + L"\n";
  ModuleGroups groups;
  nrCModuleInfoList manager;
  if (cache.GetManagerModules(manager)) CollectModuleLines(groups, manager, quote, separator, strings);
  const int servers = cache.GetServerCount();
  for (int i = 0; i < servers; ++i) {
    nrCModuleInfoList modules;
    if (cache.GetServerModules(i, modules)) CollectModuleLines(groups, modules, quote, separator, strings);
  }
  for (const auto& group : groups) {
    // Starts at 1 because element 0 is the grouping key, which is not printed. The two line breaks
    // after the loop leave two blank lines between groups.
    for (size_t i = 1; i < group.size(); ++i) text += group[i] + L"\n";
    text += L"\n\n";
  }
  return text;
}

// Expects plain \n line ends and writes \r\n: "a\nb" grows from 3 to 4 bytes. Working on the UTF-8
// bytes is sound, as a multi-byte character never contains the byte of \n.
bool WriteTextFile(const std::wstring& path, const std::wstring& text) {
  std::string bytes;
  const std::string utf8 = fc::WideToUtf8(text);
  // Room for one line break per 16 bytes; with more of them the string simply grows.
  bytes.reserve(utf8.size() + utf8.size() / 16);
  for (char c : utf8) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  return gWriteFileAtomic(path.c_str(), bytes.data(), bytes.size());
}

}  // namespace monitor
