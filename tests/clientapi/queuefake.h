// A small queue behind the fake manager's responder mode: the jobs and servers that the
// monitor cache's tests change and the answers the cache asks for (job and handle lists, job
// information, state, job, task state and names, server list and servers, error lists).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "foundation/core/wformat.h"
#include "tests/clientapi/apitest.h"

namespace queuefake {

// One queued job as a test sets it up. Answer finds it by handle and JobDocument turns it into the
// document sent back. A server in failed is flagged in that document only if it is also in
// servers, yet jobsrverrorlst reports it either way.
struct Job {
  Job(uint32_t h, short s, std::wstring n, int p = 50, std::vector<tag_GMAC> on = {}, std::vector<tag_GMAC> bad = {})
      : handle(h), state(s), name(std::move(n)), priority(p), servers(std::move(on)), failed(std::move(bad)) {}
  uint32_t handle;
  short state;
  std::wstring name;
  int priority = 50;
  std::vector<tag_GMAC> servers;
  std::vector<tag_GMAC> failed;
};

struct Server {
  Server(tag_GMAC m, std::wstring n) : mac(m), name(std::move(n)) {}
  tag_GMAC mac;
  std::wstring name;
  uint32_t status = 1;
  uint32_t currentJob = 0xFFFFFFFFu;
  bool offSchedule = false;
};

// Holds the jobs and servers a test edits and builds each reply from their current values, so a
// change shows up in the next Answer. The private builders take no lock themselves and rely on
// Answer holding m.
class Queue {
 public:
  std::vector<Job> jobs;       // in queue order
  std::vector<Server> servers;
  // Not recursive, so a thread that holds it while editing jobs or servers must release it before
  // calling Answer.
  std::mutex m;

  // Splits the line into a noun and one argument, then serves the lists and servers first and the
  // job requests after the handle lookup. That order means an unknown noun gets 400 only when its
  // argument names an existing job, and 404 otherwise.
  std::string Answer(const std::string& line) {
    std::lock_guard<std::mutex> g(m);
    char noun[64] = {};
    char arg[64] = {};
    // The width 63 leaves room for the terminator in each 64-byte buffer. A line that does not
    // match leaves both empty, which makes the handle 0.
    std::sscanf(line.c_str(), "get %63s %63s", noun, arg);
    const std::string n = noun;
    const uint32_t h = static_cast<uint32_t>(std::strtoul(arg, nullptr, 10));
    if (n == "jobhlist") return apitest::Data(251, HandleList());
    if (n == "joblist") return apitest::Data(251, JobList());
    if (n == "srvlist") return apitest::Data(251, ServerList());
    if (n == "mgrmilist") return apitest::Data(251, Modules(L"manager"));
    if (n == "srvmilist") return apitest::Data(251, Modules(L"server"));
    if (n == "server") {
      tag_GMAC mac{};
      gStringCondensed2Mac(fc::Utf8ToWide(arg).c_str(), &mac);
      for (Server& s : servers) {
        if (s.mac == mac) return apitest::Data(251, ServerDocument(s));
      }
      return "404 No such server.\r\n";
    }
    Job* job = nullptr;
    // The loop runs to the end, so with duplicate handles the last job wins, whereas the server
    // lookup above returns the first match.
    for (Job& j : jobs) {
      if (j.handle == h) job = &j;
    }
    if (job == nullptr) return "404 No such job.\r\n";
    if (n == "jobinfo" || n == "job") return apitest::Data(251, JobDocument(*job));
    // The state travels in the status line itself and keeps its sign, while the lists cast it to
    // 16 bits unsigned: -1 is sent here as -1 and there as 65535.
    if (n == "jobstate") return "200 " + std::to_string(job->state) + "\r\n";
    if (n == "taskmetadata") return apitest::Data(251, TaskState());
    if (n == "taskname") {
      std::string records;
      for (int i = 1; i <= 3; ++i) {
        // 32-bit little-endian value, then the UTF-8 name in 128 bytes.
        std::string r(132, '\0');
        // Only the low byte is set, which is enough for these small values. Record 2 is 02 00 00
        // 00, then "frame 20" padded with zeros, and the three records make 396 bytes.
        r[0] = static_cast<char>(i);
        const std::string name = "frame " + std::to_string(i * 10);
        r.replace(4, name.size(), name);
        records += r;
      }
      return apitest::Data(251, records);
    }
    if (n == "jobsrverrorlst") {
      nrCServerErrorList list;
      for (const tag_GMAC& mac : job->failed) {
        tag_nrSrvMsgList e{};
        e.Handle = mac;
        std::wcscpy(e.Msg, L"Out of memory");
        list.Add(&e, 1);
      }
      // With no failed servers the reply is a bare zero count and no document is built.
      if (list.Count() == 0) return "251 0\r\n";
      list.Save();
      return apitest::Data(251, apitest::Document(list));
    }
    if (n == "jobsrverror") return "251 0\r\n";
    return "400 Unknown command.\r\n";
  }

 private:
  std::string JobList() {
    nrCJobList list;
    for (const Job& j : jobs) {
      tag_QstJobList e{};
      e.Handle = j.handle;
      e.State = static_cast<uint16_t>(j.state);
      // Cut one short of the limit to leave room for a terminator.
      e.Name = j.name.substr(0, kListTextSize - 1);
      e.PlugName = L"Command Line Tool";
      e.PlugVersion = 300;
      list.Add(&e, 1);
    }
    list.Save();
    return apitest::Document(list);
  }

  std::string HandleList() {
    nrCJobhList list;
    for (const Job& j : jobs) {
      tag_QstJobhList e{j.handle, static_cast<uint16_t>(j.state)};
      list.Add(&e, 1);
    }
    list.Save();
    return apitest::Document(list);
  }

  std::string ServerList() {
    nrCServerList list;
    for (const Server& s : servers) {
      tag_QstSrvList e{};
      e.Handle = s.mac;
      e.State = s.status;
      std::wcsncpy(e.Name, s.name.c_str(), 255);
      list.Add(&e, 1);
    }
    list.Save();
    return apitest::Document(list);
  }

  static std::string Modules(const wchar_t* name) {
    nrCModuleInfoList list;
    tag_nrModuleInfo m{};
    std::wcscpy(m.Name, name);
    list.Add(&m, 1);
    list.Save();
    return apitest::Document(list);
  }

  static std::string ServerDocument(const Server& s) {
    nrCServer server(static_cast<nrPluginManager*>(nullptr));
    server.SetHandle(s.mac);
    std::wcsncpy(server.Server()->SysInfo.ComputerName, s.name.c_str(), 255);
    server.Server()->CurStatus = s.status;
    server.Server()->CurrentJob = s.currentJob;
    if (s.offSchedule) {
      tag_QstSrvSchedule none{};
      server.SetSchedule(none);
    }
    server.Save();
    return apitest::Document(server);
  }

  static std::string JobDocument(const Job& j) {
    nrCJob2010 job;
    job.SetHandle(j.handle);
    job.SetName(j.name.c_str());
    job.SetPlugin(L"Cmd", 300);
    job.SetPriority(j.priority);
    // Must agree with the three records of taskname and the three tasks in TaskState.
    job.Job()->NumberTasks = 3;
    for (const tag_GMAC& mac : j.servers) job.AddServer(mac);
    // Runs after the servers are added, because the flag is set on an entry the job already has; a
    // null lookup is skipped.
    for (const tag_GMAC& mac : j.failed) {
      if (tagQstJobServer* s = job.GetServer(mac)) s->SrvRTFailed = true;
    }
    job.Save();
    return apitest::Document(job);
  }

  // Gives the same answer for every job: task 1 complete with 1200 elapsed, tasks 2 and 3 waiting
  // with 0.
  static std::string TaskState() {
    nrCJob2010 job;
    job.InitPluginData();
    for (uint32_t i = 1; i <= 3; ++i) {
      tagJOBTASKS t{};
      t.hTask = i;
      t.State = i == 1 ? TASK_COMPLETE : TASK_WAITING;
      t.Elapsed = i == 1 ? 1200 : 0;
      job.Tasks()->AddTask(t);
    }
    CSimpleStream s;
    s.Init(256);
    job.Tasks()->SaveTaskState(s);
    std::string text = fc::WideToUtf8(s.Buffer());
    // Makes the terminating zero part of the string's size, so it is handed on with the text.
    text.push_back('\0');
    return text;
  }
};

}  // namespace queuefake
