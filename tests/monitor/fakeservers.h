// The fakes of the server views' tests: a manager interface that records the server requests,
// and a monitor cache with render servers, each a record and the plug-in names it lists;
// GetServer copies them into the caller's server object as the real cache does.
#pragma once

#include <cwchar>
#include <string>
#include <vector>

#include "datamodel/records/inforecords.h"
#include "datamodel/servers/server.h"
#include "datamodel/servers/servergroups.h"
#include "tests/monitor/fakecache.h"

namespace monitor_test {

inline tag_GMAC Mac(uint8_t n) {
  tag_GMAC m{};
  m.b[0] = 2;
  m.b[5] = n;
  return m;
}

// The fake manager interface that also records the server requests (job servers added and
// removed, index resets, deletions, schedules and groups), each with the last MAC byte.
class ServerApi : public FakeApi {
 public:
  std::vector<tag_QstSrvSchedule> schedules;
  bool AddJobServer(uint32_t h, tag_GMAC s) override { Call("add %ld %ld", h, s.b[5]); return true; }
  bool RemoveJobServer(uint32_t h, tag_GMAC s) override { Call("remove %ld %ld", h, s.b[5]); return true; }
  bool ResetServerIndex(tag_GMAC s) override { Call("resetindex %ld", s.b[5]); return true; }
  bool DeleteServer(tag_GMAC s) override { Call("deleteserver %ld", s.b[5]); return true; }
  bool SetServerSchedule(tag_GMAC s, tag_QstSrvSchedule* sc) override {
    Call("schedule %ld", s.b[5]);
    schedules.push_back(*sc);
    return true;
  }
  bool SetServerGroups(nrCServerGroupCollection& g) override { Call("groups %ld", g.Count()); return true; }
};

struct FakeServer {
  tag_nrServer record{};
  std::vector<std::wstring> plugins;
};

class ServerCache : public FakeCache {
 public:
  struct ServerError {
    uint32_t job;
    uint8_t server;  // the MAC's last byte
    std::wstring text;
  };
  std::vector<FakeServer> servers;
  std::vector<ServerError> errors;  // the messages servers left on jobs they failed
  int copies = 0;
  int reads = 0;  // the calls that read what a server row shows: servers, jobs, names, errors

  int FindJob(uint32_t h) override {
    ++reads;
    return FakeCache::FindJob(h);
  }
  bool GetJobNameByHandle(uint32_t h, QSString::CStr& name) override {
    ++reads;
    return FakeCache::GetJobNameByHandle(h, name);
  }
  bool GetJobByHandle(uint32_t h, nrXml& job) override {
    ++reads;
    return FakeCache::GetJobByHandle(h, job);
  }
  bool GetJobServerErrorByHandle(uint32_t job, tag_GMAC server, QSString::CStr& text) override {
    ++reads;
    for (const ServerError& e : errors) {
      if (e.job == job && e.server == server.b[5]) {
        text = e.text.c_str();
        return true;
      }
    }
    return false;
  }

  FakeServer& AddServer(uint8_t n, const wchar_t* name, uint32_t status = 1) {
    servers.emplace_back();
    tag_nrServer& s = servers.back().record;
    std::wcsncpy(s.SysInfo.ComputerName, name, 255);
    s.Handle = Mac(n);
    for (auto& d : s.Schedule.Days) d = kScheduleAllHours;
    s.CurStatus = status;
    return servers.back();
  }
  int GetServerCount() override { return static_cast<int>(servers.size()); }
  tag_GMAC GetServerMac(int i) override {
    ++reads;
    return i >= 0 && i < GetServerCount() ? servers[static_cast<size_t>(i)].record.Handle : tag_GMAC{};
  }
  int FindServer(tag_GMAC mac) override {
    ++reads;
    for (size_t i = 0; i < servers.size(); ++i)
      if (servers[i].record.Handle == mac) return static_cast<int>(i);
    return -1;
  }
  bool GetServer(int i, nrXml& object) override {
    auto* target = dynamic_cast<nrCServer*>(&object);
    ++reads;
    if (target == nullptr || i < 0 || i >= GetServerCount()) return false;
    ++copies;
    *target->Server() = servers[static_cast<size_t>(i)].record;
    for (const std::wstring& p : servers[static_cast<size_t>(i)].plugins) {
      FARMCORE_DESCRIPTOR d;
      std::wcsncpy(d.Name, p.c_str(), FARMCORE_DESCRIPTOR::kTextSize - 1);
      d.Version = -1;
      target->AddPlugin(d);
    }
    return true;
  }
};

}  // namespace monitor_test
