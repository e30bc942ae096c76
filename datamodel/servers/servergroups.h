// Server groups: named sets of render servers with a weight, a migrate flag and a
// suspend-current flag that steer the manager's scheduling.
//
// nrCServerGroupCollection owns the groups of one place (the manager's "glsrvgroups.xml",
// the queue monitor's "lcsrvgroups.xml", the 'get srvgroups' / 'set srvgroups' bodies) and
// reads and writes them as one document:
//
//   GroupList / Group { GroupName, CanMigrate, SuspendCurrent, Weight ("%f"),
//                       GroupServers / GServer { SHandle, SName } }
//
// Loading is all or nothing: a document is read into new groups, which replace the old
// ones only when every group was read; otherwise Load returns false and the collection
// keeps what it had.
//
// nrCServerGroup is a non-owning handle to one group of a collection. It stays valid only
// while that group exists: DeleteGroup, Reset, a successful Load and the collection's
// destructor delete groups, so a handle must not be kept across them (nor across the
// release of the lock its owner keeps the collection under). An empty handle answers
// every question with its empty result.
//
// Names are compared exactly (case counts); handles in all eight bytes. Group identifiers
// come from one process-wide counter (safe for concurrent use) and are never 0, which
// stands for an empty handle; they are not stored and change with every load.
//
// The classes take no locks; a collection and its handles are used by one thread at a time
// or under their owner's lock.
//
// gServerGroupWeightEpoch() changes (process-wide, safe to read from any thread) whenever
// what a lookup of a group's weight by name can answer may have changed: a weight or name
// set, a group added or deleted, a collection loaded, reset or destroyed. A reader that keeps
// weights taken earlier (the manager's queue order) takes them again when it changed.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/core/textparse.h"
#include "foundation/core/timetext.h"

class nrCServerGroupImpl;

uint64_t gServerGroupWeightEpoch();

class nrCServerGroup {
 public:
  nrCServerGroup() = default;  // empty handle
  ~nrCServerGroup() = default;

  const wchar_t* GetGroupName() const;  // null for an empty handle
  void SetGroupName(const wchar_t* name);
  unsigned Count() const;  // member entries
  bool HasServer(tag_GMAC server) const;
  bool HasServer(const wchar_t* name) const;
  // Appends an entry without looking for an existing one.
  bool AddServer(tag_GMAC server, const wchar_t* name);
  // Remove the first entry with that handle (name); false when there is none.
  bool DeleteServer(tag_GMAC server);
  bool DeleteServer(const wchar_t* name);
  float GetWeight() const;
  void SetWeight(float weight);
  bool CanMigrate() const;
  void SetMigrate(bool on);
  bool CanSuspendExisting() const;
  void SetSuspendExisting(bool on);
  uint16_t GetUniqueIdentifier() const;  // 0 for an empty handle

 private:
  friend class nrCServerGroupCollection;
  nrCServerGroup(const nrCServerGroup& other) = default;
  nrCServerGroup& operator=(const nrCServerGroup& other) = default;

  nrCServerGroupImpl* group_ = nullptr;
};

class nrCServerGroupCollection {
 public:
  nrCServerGroupCollection();
  ~nrCServerGroupCollection();
  nrCServerGroupCollection(const nrCServerGroupCollection&) = delete;
  nrCServerGroupCollection& operator=(const nrCServerGroupCollection&) = delete;

  unsigned Count() const;
  bool HasServerGroup(const wchar_t* name) const;
  // Attach g to the first group (in list order) with that name / identifier; false and g
  // unchanged when there is none.
  bool GetServerGroup(const wchar_t* name, nrCServerGroup& g) const;
  bool GetServerGroup(uint16_t id, nrCServerGroup& g) const;
  // Appends a new group (no members, weight 1.0, flags off, the next identifier) and
  // attaches g to the first group of that name. Callers test for the name first: the
  // collection does not refuse a name that is taken.
  bool AddServerGroup(const wchar_t* name, nrCServerGroup& g);
  bool DeleteGroup(const wchar_t* name);
  bool DeleteGroup(uint16_t id);
  // Removes the first matching entry from every group; true when any was removed.
  bool DeleteServer(tag_GMAC server);
  bool DeleteServer(const wchar_t* name);
  // A new array of count handles, one per group in list order; null (count 0) without
  // groups or when the array cannot be made (logged). Release it with ReleaseServerGroups.
  nrCServerGroup* GetServerGroups(unsigned& count) const;
  static void ReleaseServerGroups(nrCServerGroup*& groups);
  void Reset();

  // Writes the document to the file (atomically); false when it cannot be written.
  bool Save(const wchar_t* file) const;
  // Appends the printed document ("\n" line ends, four blanks per level) to the stream;
  // the stream's length plus one, or 0 on failure.
  unsigned Save(CSimpleStream& stream) const;
  // Reads the groups from a file / from document text. False, with the groups unchanged,
  // when the file cannot be read, the text does not parse or a member entry is incomplete.
  bool Load(const wchar_t* file);
  bool Load(CSimpleStream& stream);

 private:
  struct Groups;
  std::unique_ptr<Groups> groups_;
};
