// The server-group properties' values and member lists, and the group written back on OK.
#include "monitor/groupprops.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>

#include "monitor/monitortext.h"

namespace monitor {

namespace {

// Pairs a weight's word with its exact value. ParseGroupWeight and FormatGroupWeight read the same
// table, so a word survives the round trip, and its order is also the order of the weight box's
// first entries.
struct WeightWord {
  const wchar_t* word;
  float weight;
};
constexpr WeightWord kWords[] = {{L"High", 2.0f}, {L"Normal", 1.0f}, {L"Low", 0.1f}};

// An empty prefix matches every entry.
bool StartsNoCase(const std::wstring& entry, const std::wstring& prefix) {
  if (prefix.size() > entry.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(entry[i]) != std::towlower(prefix[i])) return false;
  return true;
}

// Whether a group other than id bears the name.
bool NameTakenByOther(const nrCServerGroupCollection& groups, const std::wstring& name, uint16_t id) {
  // The loop ends through its condition instead of returning, so the array is released on a match
  // too. Names are compared with regard to case.
  unsigned count = 0;
  nrCServerGroup* all = groups.GetServerGroups(count);
  bool taken = false;
  for (unsigned i = 0; i < count && !taken; ++i) {
    const wchar_t* n = all[i].GetGroupName();
    taken = n != nullptr && name == n && all[i].GetUniqueIdentifier() != id;
  }
  nrCServerGroupCollection::ReleaseServerGroups(all);
  return taken;
}

}  // namespace

bool DropServersOnGroup(nrCServerGroupCollection& groups, uint16_t id, const std::vector<GroupServer>& servers) {
  nrCServerGroup g;
  if (servers.empty() || id == 0 || !groups.GetServerGroup(id, g)) return false;
  // HasServer is asked again after each addition, so a MAC that occurs twice in servers is added
  // once.
  for (const GroupServer& s : servers)
    if (!g.HasServer(s.mac)) g.AddServer(s.mac, s.name.c_str());
  return true;
}

float ParseGroupWeight(const std::wstring& text) {
  for (const WeightWord& w : kWords)
    if (EqualNoCase(text, w.word)) return w.weight;
  wchar_t* end = nullptr;
  const double v = std::wcstod(text.c_str(), &end);
  // wcstod leaves end at the start when it reads no number: "1.5x" gives 1.5, "abc" gives 0.
  return end == text.c_str() ? 0.0f : static_cast<float>(v);
}

// Only an exact match shows a word: 1.0 gives "Normal", while 1.004 gives "1.00".
std::wstring FormatGroupWeight(float weight) {
  for (const WeightWord& w : kWords)
    if (weight == w.weight) return w.word;
  wchar_t text[32];
  std::swprintf(text, 26, L"%.2f", static_cast<double>(weight));
  return text;
}

GroupPropertiesModel::GroupPropertiesModel(nrCServerGroupCollection& groups, uint16_t groupId, bool isNew,
                                           bool isManager, std::vector<GroupServer> servers)
    : groups_(groups), id_(groupId), isManager_(isManager) {
  nrCServerGroup g;
  valid_ = id_ != 0 && groups_.GetServerGroup(id_, g);
  if (!valid_) return;
  // A new group keeps initialName_ empty, so Accept checks whatever name is entered against the
  // other groups.
  if (!isNew && g.GetGroupName() != nullptr) initialName_ = g.GetGroupName();
  suspend_ = g.CanSuspendExisting();
  migrate_ = g.CanMigrate();
  for (const WeightWord& w : kWords) weightEntries_.push_back(w.word);
  weightText_ = FormatGroupWeight(g.GetWeight());
  auto starts = [&](const std::wstring& e) { return StartsNoCase(e, weightText_); };
  // A weight of 1.5 matches no word, so "1.50" becomes the fourth entry and is selected as index
  // 3. Adding it first ensures that the search below finds an entry.
  if (std::none_of(weightEntries_.begin(), weightEntries_.end(), starts)) weightEntries_.push_back(weightText_);
  weightSelection_ = static_cast<int>(std::find_if(weightEntries_.begin(), weightEntries_.end(), starts) -
                                      weightEntries_.begin());
  for (GroupServer& s : servers) (g.HasServer(s.mac) ? members_ : available_).push_back(std::move(s));
}

void GroupPropertiesModel::Move(bool fromMembers, std::vector<int> selected) {
  std::vector<GroupServer>& from = fromMembers ? members_ : available_;
  std::vector<GroupServer>& to = fromMembers ? available_ : members_;
  // Sorting gives the index order and puts duplicates side by side for unique. With A, B, C, D and
  // the selection 2, 0, 2, 9, the indexes 0 and 2 remain: A and C move, B and D stay.
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  selected.erase(std::remove_if(selected.begin(), selected.end(),
                                [&](int i) { return i < 0 || static_cast<size_t>(i) >= from.size(); }),
                 selected.end());
  for (int i : selected) to.push_back(from[static_cast<size_t>(i)]);
  // Erasing from the highest index down keeps the lower indexes valid.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) from.erase(from.begin() + *it);
}

GroupPropertiesModel::Result GroupPropertiesModel::Accept(const std::wstring& name, bool suspendExisting,
                                                          bool migrate, const std::wstring& weightText) {
  nrCServerGroup g;
  // The group is looked up again, since it may have gone since the constructor ran. All refusals
  // come before the first write.
  if (!valid_ || !groups_.GetServerGroup(id_, g)) return Result::kMissing;
  if (name.empty()) return Result::kEmptyName;
  if (name != initialName_ && NameTakenByOther(groups_, name, id_)) return Result::kNameTaken;
  g.SetGroupName(name.c_str());
  if (isManager_) {
    g.SetMigrate(migrate);
    g.SetSuspendExisting(suspendExisting);
    // Parsing unchanged text would turn a weight of 1.004, shown as "1.00", into 1.0.
    if (weightText != weightText_) g.SetWeight(ParseGroupWeight(weightText));
  }
  // Membership is written for local groups too, and only where it differs from the lists.
  for (const GroupServer& s : members_)
    if (!g.HasServer(s.mac)) g.AddServer(s.mac, s.name.c_str());
  for (const GroupServer& s : available_)
    if (g.HasServer(s.mac)) g.DeleteServer(s.mac);
  return Result::kAccepted;
}

}  // namespace monitor
