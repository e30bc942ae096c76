// The rows of the server properties window, built from one server object without a
// toolkit: the record's values (the stored status as text, not the list's display state),
// the server's plug-ins and, when the caller has the server's module list, its modules.
//
// User-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "monitor/managerprops.h"

namespace monitor {

// The text id of a stored server status: 0 and 4 61204, 1 61227, 2 61206, 3 61225, else 61250.
int ServerStatusText(uint32_t status);

// modules may be null (not fetched, or the fetch failed): no module part.
std::vector<PropertyRow> ServerPropertyRows(nrCServer& server, const nrCModuleInfoList* modules,
                                            const CheezyRows::Strings& strings);

}  // namespace monitor
