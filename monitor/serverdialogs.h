// The windows of the server dialogs on the ui layer: the server properties (template 143,
// read only; rows of serverprops.h), the server-group properties (template 61417; logic of
// groupprops.h) and the group name editor that stands in for editing a tree label (the
// tree of this layer is a list, which has no label editing).
//
// These functions only lay out controls, run the dialog modally and pass clicks to the
// logic. User-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "monitor/groupprops.h"
#include "monitor/monitordialogs.h"

namespace monitor {

// Control ids of the group properties dialog (each also names its label text).
constexpr int kIdGroupName = 61415;
constexpr int kIdGroupSuspend = 61409;
constexpr int kIdGroupMigrate = 61410;
constexpr int kIdGroupWeight = 61416;
constexpr int kIdGroupMembers = 61412;
constexpr int kIdGroupAvailable = 61411;
constexpr int kIdGroupAdd = 61413;
constexpr int kIdGroupRemove = 61414;
constexpr int kStrGroupPropertiesTitle = 61417;
// The server properties' list, and the name editor's title and field.
constexpr int kIdServerPropertyList = 118;
constexpr int kStrServerPropertiesTitle = 32792;
constexpr int kStrRenameGroupTitle = 32805;
constexpr int kIdRenameField = 1001;

// modules may be null (the module part is left out).
void RunServerProperties(const DialogContext& c, nrCServer& server, const nrCModuleInfoList* modules);

// True after OK, with the group of that identifier changed in its collection.
bool RunGroupProperties(const DialogContext& c, nrCServerGroupCollection& groups, uint16_t id, bool isNew,
                        bool isManager, std::vector<GroupServer> servers);

// The name editor: true after OK with name the edited text (at most 127 characters).
bool RunGroupNameEditor(const DialogContext& c, std::wstring& name);

}  // namespace monitor
