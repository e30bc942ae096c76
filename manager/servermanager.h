// The manager's record of one render server (TheServerManager), the server's current
// assignment (TheServerTask) and the collection of all servers (TheServerCollection).
//
// This is the part of server tracking that the job queue relies on: a server's identity
// and record (nrCServer), the job controller it works for with its task block, the jobs
// the nearly-finished rule made it skip, the last error text it reported per job, and the
// request to stop working for a job. The link to the server (announce, registration,
// pings, the work state machine and the job transfer) builds on these classes.
//
// Locks: the collection and its servers are guarded by the manager's server lock for
// commands and changes; the job queue reads them under the queue lock without the server
// lock (the main loop is the only thread that adds or removes servers). An assignment's
// own lock serialises a job transfer with changes of the assignment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datamodel/jobs/taskmanager.h"
#include "datamodel/servers/server.h"
#include "foundation/core/glist.h"
#include "foundation/core/sync.h"

class TheJobManager;
class GInboundPacket;

// The job a server works for and the block of tasks it holds.
class TheServerTask : public SimpleLock {
 public:
  TheServerTask();
  ~TheServerTask() override;

  TheJobManager* Job() const { return job_; }
  void SetJob(TheJobManager* job) { job_ = job; }
  tagTASKBLOCK& Block() { return block_; }
  const tagTASKBLOCK& Block() const { return block_; }
  bool HasBlock() const { return block_.count > 0; }
  // Empties the block (count 0, every id 0x0FFFFFFF).
  void ClearBlock();
  // No job, empty block (under the assignment's lock).
  void Reset();

 private:
  TheJobManager* job_ = nullptr;
  tagTASKBLOCK block_;
};

class TheServerManager : public nrCServer {
 public:
  explicit TheServerManager(nrPluginManager* pm);
  ~TheServerManager() override;

  TheServerTask& Assignment() { return task_; }
  // Whether the server works for that job now.
  bool WorksOn(const TheJobManager* job) const { return job != nullptr && task_.Job() == job; }

  // The jobs the nearly-finished rule made this server skip (by controller identity).
  bool IsSkipped(const TheJobManager* job) const;
  void AddSkipped(TheJobManager* job);
  void RemoveSkipped(const TheJobManager* job);

  // The last error text the server reported for a job; null when none is stored.
  const wchar_t* LastError(uint32_t jobHandle) const;
  // Replaces (or adds) the stored text, cut to 237 characters.
  void SetLastError(uint32_t jobHandle, const wchar_t* text);
  void DeleteLastError(uint32_t jobHandle);

  // Asks the server to stop working for the job: its stored message for the job is
  // deleted and, when it works for the job, its assignment is reset. The server link adds
  // the stop packet and the wait for the server's answer.
  virtual void StopJob(TheJobManager& job);

  // The job controller is about to be destroyed: no reference to it may stay.
  void ForgetJob(const TheJobManager* job);

  // Available for work: the weekly schedule allows the current hour and the server has not
  // withdrawn.
  bool IsAvailable() override;
  bool Withdrawn() const { return withdrawn_; }
  void SetWithdrawn(bool on) { withdrawn_ = on; }

  bool Changed() const { return changed_; }
  void SetChanged(bool on) { changed_ = on; }

 private:
  struct ErrorMessage {
    uint32_t job;
    std::wstring text;
  };

  TheServerTask task_;
  std::vector<const TheJobManager*> skipped_;
  std::vector<ErrorMessage> errors_;
  bool withdrawn_ = false;
  bool changed_ = false;
};

// Every server the manager knows; owns them.
class TheServerCollection : public gList<TheServerManager*, 1> {
 public:
  TheServerCollection() = default;
  ~TheServerCollection() override = default;

  // The server with that handle (all eight bytes), or null.
  TheServerManager* FindServer(const tag_GMAC& handle) const;
  int IndexOf(const tag_GMAC& handle) const;
  // Appends a server; false when the list cannot grow (the caller keeps it then).
  bool AddServer(TheServerManager* server);

  // A datagram from a server (main loop, queue lock held). Packets of servers that are
  // not known are dropped here; the server link handles the rest.
  virtual void RoutePacket(GInboundPacket& packet);
  // One step of every server (main loop, queue lock held); true when any did work.
  virtual bool Update();
  // The manager is closing: every server connection is told and ended.
  virtual void StopConnections();

  // The job controller is about to be destroyed: every server forgets it.
  void ForgetJob(const TheJobManager* job);
};
