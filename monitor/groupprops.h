// The server-group properties dialog without its window: the name, the two flags and the
// weight of one group, and its members among the servers of the monitor cache, moved
// between a member list and an available list. Every list entry carries the server's MAC,
// and membership is decided by MAC, so servers that share a name stay apart.
//
// Weights: "High" 2.0, "Normal" 1.0, "Low" 0.1 (words compared without regard to case);
// other weights show as "%.2f", and another text gives the number at its start (0 when
// there is none). The shown text read back unchanged keeps the exact weight, so opening
// and closing the dialog never rounds a weight. A local group's weight and flags are not
// editable and stay as they are.
//
// Accept writes into the group only when the name is valid; servers the cache does not
// hold appear in neither list and keep their membership.
#pragma once

#include <string>
#include <vector>

#include "datamodel/servers/servergroups.h"

namespace monitor {

constexpr int kStrGroupNameEmpty = 61420;

struct GroupServer {
  tag_GMAC mac{};
  std::wstring name;
};

// Servers dropped on the group of that identifier join it, each once (by MAC). False, with
// nothing changed, when there is no such group or no server was dropped.
bool DropServersOnGroup(nrCServerGroupCollection& groups, uint16_t id, const std::vector<GroupServer>& servers);

float ParseGroupWeight(const std::wstring& text);
std::wstring FormatGroupWeight(float weight);

class GroupPropertiesModel {
 public:
  // servers: every server of the monitor cache that could be read, in cache order.
  GroupPropertiesModel(nrCServerGroupCollection& groups, uint16_t groupId, bool isNew, bool isManager,
                       std::vector<GroupServer> servers);

  bool Valid() const { return valid_; }
  const std::wstring& InitialName() const { return initialName_; }
  bool SuspendExisting() const { return suspend_; }
  bool Migrate() const { return migrate_; }
  bool ManagerSettingsEnabled() const { return isManager_; }
  // The weight box's entries and the one selected at opening.
  const std::vector<std::wstring>& WeightEntries() const { return weightEntries_; }
  int WeightSelection() const { return weightSelection_; }
  const std::wstring& WeightText() const { return weightText_; }

  const std::vector<GroupServer>& Members() const { return members_; }
  const std::vector<GroupServer>& Available() const { return available_; }
  // Moves the entries at the selected indexes (of members when fromMembers) to the end of
  // the other list, in index order.
  void Move(bool fromMembers, std::vector<int> selected);

  enum class Result { kAccepted, kEmptyName, kNameTaken, kMissing };
  // The message of a refusal is kStrGroupNameEmpty or the tree's name-taken text.
  Result Accept(const std::wstring& name, bool suspendExisting, bool migrate, const std::wstring& weightText);

 private:
  nrCServerGroupCollection& groups_;
  uint16_t id_;
  bool isManager_;
  bool valid_ = false;
  std::wstring initialName_;
  bool suspend_ = false, migrate_ = false;
  std::vector<std::wstring> weightEntries_;
  int weightSelection_ = 0;
  std::wstring weightText_;
  std::vector<GroupServer> members_, available_;
};

}  // namespace monitor
