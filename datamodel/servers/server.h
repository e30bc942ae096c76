// nrCServer: one render server as the queue knows it, and nrCServerCollection, an owning
// list of them.
//
// A server object is a fixed record (tag_nrServer: identity, counters, hardware and
// operating-system facts, network statistics, weekly schedule, current assignment) plus the
// list of job-type plug-ins the server can run, each with an optional server-side handler
// (nrCSrvPlug). It keeps itself as the server document through its nrXml base:
//
//   Server
//     <!--Basic Server Information-->   ServerInfo {Version, Name, UserName, TotalTasks,
//                                           TotalTime, PerfIndex, IPAddress, CurStatus}
//     <!--Hardware and OS Information--> HardwareInfo {Memory, MemoryF, NumCpu, Platform,
//                                           WorkDiskSpace, MacAddress}
//     <!--Network Statistics-->          NetworkStatus {DropPackets, BadPackets, TcpRequests,
//                                           UdpRequests, BootTime}
//     <!--Server Schedule-->             ServerSchedule {Sun..Sat}  Priority {AttPriority,
//                                           UnaPriority}
//     <!--Runtime Information-->         Runtime {CurrentJob, CurrentTask, TaskStarted}
//     <!--Plugin List-->                 Plugins / Plugin {PlugName, PlugVersion,
//                                           PlugDescription, [PlugPrivate], PlugSpecific}
//   (the plug-in part only when the server lists plug-ins)
//
// Plug-in lifetimes: an instance comes from the plug-in manager (not owned by the server)
// and a handler from the instance. The server gives them back, handler first, whenever
// its list is emptied (Load, GetPlugs, destruction). An exception from a handler is caught
// and counts as the handler's false.
//
// Constructors that cannot build or read their document throw nrXmlLoadError by value.
// The class takes no locks; an object is used by one thread at a time or under its owner's
// lock. Server objects are not copied (each plug-in list has exactly one owner).
#pragma once

#include <cstdint>
#include <vector>

#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/records/xmlloaderror.h"
#include "foundation/core/glist.h"
#include "foundation/xml/nrxml.h"
#include "transport/machineinfo.h"

// The version of a server record.
constexpr uint32_t kServerRecordVersion = 300;
// CurrentTask when the server has no task in hand (a 0 and seven F's).
constexpr uint32_t kNoCurrentTask = 0x0FFFFFFFu;
// CurrentJob read from a Runtime element without one.
constexpr uint32_t kNoCurrentJob = 0xFFFFFFFFu;

struct tag_nrServer {
  uint32_t Version;       // 300 in a new record and after every save
  uint32_t PlugCount;     // plug-ins listed (set before a save, counted on reading)
  uint32_t TotalTasks;    // maintained by the manager core
  float TotalTime;
  float PerfIndex;
  tag_GSYSINFO SysInfo;   // machine facts; SysInfo.Mac always equals Handle
  tag_QstNetStatus NetStatus;
  tag_QstSrvSchedule Schedule;
  tag_GMAC Handle;        // the server's identity everywhere in the system
  uint32_t CurStatus;     // state code maintained by the manager core
  uint32_t CurrentJob;    // handle of the job in hand
  uint32_t CurrentTask;   // kNoCurrentTask when none
  tag_GTIME TaskStarted;
};

// One plug-in the server lists. An entry holds an instance and a handler, or neither.
struct tag_nrSrvPlugEntry {
  FARMCORE_DESCRIPTOR Descriptor;
  nrPlugin* Instance = nullptr;
  nrCSrvPlug* Handler = nullptr;
};

class nrCServer : public nrXml {
 public:
  // A new record: Version 300, every day mask 0x00FFFFFF, everything else zero.
  explicit nrCServer(nrPluginManager* pm);
  // A copy of the record, saved into the document.
  nrCServer(const tag_nrServer& record, nrPluginManager* pm);
  // A copy of the document, loaded.
  nrCServer(nrXml& document, nrPluginManager* pm);
  // The file read and loaded.
  nrCServer(const wchar_t* file, nrPluginManager* pm);
  ~nrCServer() override;
  nrCServer(const nrCServer&) = delete;
  nrCServer& operator=(const nrCServer&) = delete;

  // Reads record and plug-ins from the document held (it reads no file itself). The
  // plug-in list is emptied first, its handlers and instances given back.
  bool Load() override;
  // Writes record and plug-ins into the document held.
  bool Save() override;

  virtual void SetHandle(tag_GMAC mac);  // sets the handle and SysInfo.Mac
  virtual tag_nrServer* Server() { return &m_Server; }
  virtual tag_GMAC Handle() { return m_Server.Handle; }
  // The handle as 16 upper-case hexadecimal digits, or "$$$$$$$$$$$$" while it is null;
  // always the current handle. The text is kept by the object until the next call.
  virtual wchar_t* HandleStr();
  virtual wchar_t* Name() { return m_Server.SysInfo.ComputerName; }
  // Whether this server may take the job that jm handles: false when it does not list the
  // job's plug-in (name exact, version -1 or equal), true when the entry has no handler,
  // otherwise the handler's answer.
  virtual bool CanAssign(nrCJobManager& jm);
  // Whether the schedule lets the server work now (local time).
  virtual bool IsAvailable();
  virtual void SetSchedule(const tag_QstSrvSchedule& schedule);
  // Day and hour are clamped: 6 or more is Saturday, 0 or less Sunday; 23 or more is
  // 23:00, 0 or less 0:00.
  virtual void SetSchedule(int day, int hour, bool on);
  virtual bool GetSchedule(tag_QstSrvSchedule& schedule);
  virtual bool GetSchedule(int day, int hour);

  // ---- Plug-ins ----
  // Index of the first entry whose name equals name exactly and whose version is -1 or
  // equal to version; -1 otherwise (logged at the extended-debug level, unless name is
  // empty).
  int FindPlugin(const wchar_t* name, uint32_t version);
  int FindPlugin(const FARMCORE_DESCRIPTOR& d);
  nrCSrvPlug* PlugHandler(const wchar_t* name, uint32_t version);
  bool GetPlugin(int index, FARMCORE_DESCRIPTOR& out);
  int PluginCount() const { return static_cast<int>(m_Plugins.size()); }
  // Lists the plug-in unless it is listed; asks the plug-in manager for an instance and the
  // instance for a handler (an instance without a handler is given back at once).
  void AddPlugin(const FARMCORE_DESCRIPTOR& d);

 protected:
  virtual bool SetServer();
  virtual bool SetPlugs();
  virtual bool GetServer();
  virtual int GetPlugs();

 private:
  void InitRecord();
  void ReleasePlugins();

  nrPluginManager* m_PlugMgr;
  std::vector<tag_nrSrvPlugEntry> m_Plugins;
  tag_nrServer m_Server;
  wchar_t m_HandleStr[64] = {};
};

// An owning list of server objects.
class nrCServerCollection : public gList<nrCServer*, 1> {
 public:
  nrCServerCollection() = default;
  // Index of the first server whose handle equals mac in all eight bytes, or -1.
  virtual int FindServer(tag_GMAC mac);
};
