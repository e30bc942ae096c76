// ConduitServerList: the sorted discovery results and the lookup of a server by id.
#include "ConduitServerList.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "ConduitMulticastClient.h"

// Searches for servers through the multicast client and keeps a sorted snapshot of the results.
// getNumNodes runs the search with the database, host and port given here and fills the snapshot;
// getNode then reads from it by index, so it must come second. resolve and refresh go to the
// multicast client directly and leave the snapshot alone.
ConduitServerList::ConduitServerList(const char* database, const char* host, int port)
    : database_(database != nullptr ? database : ""), host_(host != nullptr ? host : ""), port_(port) {}
// Copies the search settings only; the copy has no results until its own getNumNodes call.
ConduitServerList::ConduitServerList(const ConduitServerList& other)
    : database_(other.database_), host_(other.host_), port_(other.port_) {}
ConduitServerList& ConduitServerList::operator=(const ConduitServerList& other) {
  if (this != &other) {
    database_ = other.database_;
    host_ = other.host_;
    port_ = other.port_;
    found_.clear();
    lastError_.clear();
  }
  return *this;
}
ConduitServerList::~ConduitServerList() = default;

bool ConduitServerList::getNumNodes(int& n) {
  n = 0;
  try {
    std::vector<ConduitDaemonInfo> list;
    n = ConduitMulticastClient::getInstance().findServers(&list, database_.empty() ? nullptr : database_.c_str(),
                                                           host_.empty() ? nullptr : host_.c_str(),
                                                           static_cast<unsigned>(port_));
    std::stable_sort(list.begin(), list.end());
    // Replaced only after search and sort succeed, so an exception before this keeps the previous
    // snapshot.
    found_ = list;
    return true;
  } catch (const std::exception& e) {
    lastError_ = e.what();
    return false;
  }
}

bool ConduitServerList::getNode(int i, ConduitServerInfo& info) {
  if (i < 0 || i >= static_cast<int>(found_.size())) {
    char text[128];
    // The upper bound shown is exclusive: with three servers, index 3 gives "Index 3 is out of the
    // bounds 0,3."
    std::snprintf(text, sizeof(text), "Index %d is out of the bounds 0,%d.", i, static_cast<int>(found_.size()));
    lastError_ = text;
    return false;
  }
  info = found_[static_cast<size_t>(i)];
  return true;
}

bool ConduitServerList::resolve(const ConduitServerId& id, ConduitServerInfo& info) {
  try {
    ConduitDaemonInfo found;
    if (!ConduitMulticastClient::getInstance().resolve(id, found)) {
      lastError_ = "Server not found";
      return false;
    }
    info = found;
    return true;
  } catch (const std::exception& e) {
    lastError_ = e.what();
    return false;
  }
}

// Resolves an id in which only the storage id is set; the caller's id changes only on success.
bool ConduitServerList::resolveStorageId(const char* storageId, ConduitServerId& id) {
  ConduitServerId wanted;
  wanted.setStorageId(storageId);
  ConduitServerInfo info;
  if (!resolve(wanted, info)) return false;
  id = info.getId();
  return true;
}

bool ConduitServerList::refresh() {
  try {
    ConduitMulticastClient::getInstance().discover(nullptr);
    return true;
  } catch (const std::exception& e) {
    lastError_ = e.what();
    return false;
  }
}
