// A small stand-in for the manager's Conduit gateway, for the submitter's tests: a
// ConduitServerAPI implementation served by the node server on a free loopback port, with a
// fake frame server for the attachment push. It keeps the jobs created under "/jobs" with the
// documents written to them, serves "/servers" and "/servergroups/<name>", and answers a
// job's "info" with its state and completed-task count, which the test sets. A job the test
// archives leaves "/jobs" and is listed under "/archive".
//
// Failures to inject: refuse writes of one stream, fail every "info" read of jobs.
// The server runs on threads of its own; every member the test touches is locked.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConduitBaseServerAPI.h"
#include "ConduitClipFormat.h"
#include "ConduitNodeServerAPI.h"
#include "ConduitServerAPI.h"
#include "ConduitServerContext.h"
#include "frame_server.h"
#include "osal/CoException.h"

namespace submit_test {

struct FakeJob {
  std::string name;
  std::string info;
  std::string details;
  std::string state = "suspended";
  int completed = 0;
  // What the "info" also says about failures, and the "tasks" document.
  std::string lastError, servers, failedServers, tasks = "<tasks>\n</tasks>\n";
};

class FakeGateway : public ConduitServerAPI {
 public:
  // maxClients: the node port's connection limit (0: the default).
  explicit FakeGateway(size_t maxClients = 0) : context_(-1, -1) {
    context_.setConnectionLimits(maxClients, Conduit::rcServerContext::kLoginTimeoutMs,
                                 Conduit::rcServerContext::kIdleBeforeLoginMs);
    info_.setVersion(2015, 0, 0, 0);
    info_.setProduct("Queue");
    info_.setVendor("Farm");
    info_.setStorageId("uuid-fake-gateway");
    info_.setFrameIP(0, "127.0.0.1");
    info_.setFramePort(frames_.port());
    ConduitNodeServerAPI::instance()->registerMethods(context_);
    base_ = std::make_unique<ConduitBaseServerAPI>(info_, context_);
    loop_ = std::thread([this] { base_->run(); });
  }
  ~FakeGateway() override {
    base_->shutdown(true);
    loop_.join();
    base_.reset();
  }
  int port() const { return context_.getPort(); }

  // The test's view and controls.
  std::vector<std::string> servers = {"alpha", "beta"};
  std::map<std::string, std::string> groups;  // group name -> its "info" document
  void refuseWrites(const std::string& stream) {
    std::lock_guard<std::mutex> l(mutex_);
    refused_ = stream;
  }
  void failInfoReads(bool fail) { failReads_ = fail; }
  // Deletions fail with this text (none when empty).
  void refuseDeletes(const std::string& reason) {
    std::lock_guard<std::mutex> l(mutex_);
    deleteRefusal_ = reason;
  }
  void setProgress(const std::string& id, int completed, const std::string& state) {
    std::lock_guard<std::mutex> l(mutex_);
    jobs_[id].completed = completed;
    jobs_[id].state = state;
  }
  void setFailures(const std::string& id, const std::string& lastError, const std::string& servers,
                   const std::string& failedServers, const std::string& tasks) {
    std::lock_guard<std::mutex> l(mutex_);
    FakeJob& job = jobs_[id];
    job.lastError = lastError;
    job.servers = servers;
    job.failedServers = failedServers;
    job.tasks = tasks;
  }
  int tasksReads() const { return tasksReads_.load(); }
  void archive(const std::string& id) {
    std::lock_guard<std::mutex> l(mutex_);
    jobs_.erase(id);
    archived_.push_back(id);
  }
  std::map<std::string, FakeJob> jobs() {
    std::lock_guard<std::mutex> l(mutex_);
    return jobs_;
  }
  std::vector<std::string> deleted() {
    std::lock_guard<std::mutex> l(mutex_);
    return deleted_;
  }
  int infoReads() const { return infoReads_.load(); }
  // Called on the server's thread after each "info" read of a job was answered, with the
  // count of reads so far.
  void afterInfoRead(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> l(mutex_);
    afterInfoRead_ = std::move(hook);
  }
  std::string pushed(const std::string& id) { return frames_.files(id); }

  // ConduitServerAPI.
  void getServerInfo(ConduitServerInfo&) override {}
  void getRootNode(ConduitStr& root) override { root = "/"; }
  void getParentNode(const char*, ConduitStr& parent) override { parent = "/"; }
  void createNode(const char* parent, const char* name, int, ConduitStr& made) override {
    std::lock_guard<std::mutex> l(mutex_);
    if (std::string(parent) != "/jobs") fail("Cannot create a node here");
    const std::string id = std::to_string(nextId_++);
    jobs_[id].name = name;
    made = id.c_str();
  }
  void createClipNode(const char*, const char*, int, const ConduitClipFormat&, ConduitStr&) override {
    fail("Not a clip server");
  }
  void destroyNode(const char* id) override {
    std::lock_guard<std::mutex> l(mutex_);
    if (!deleteRefusal_.empty()) fail(deleteRefusal_.c_str());
    if (jobs_.erase(id) == 0) fail("No such job");
    deleted_.push_back(id);
  }
  void getChildren(const char* id, ConduitStrList& ids, ConduitStrList& names) override {
    if (std::string(id) == "/archive") {
      std::lock_guard<std::mutex> l(mutex_);
      for (const std::string& a : archived_) {
        ids.push_back(a.c_str());
        names.push_back(a.c_str());
      }
    }
    if (std::string(id) == "/servers") {
      for (const std::string& s : servers) {
        ids.push_back(s.c_str());
        names.push_back(s.c_str());
      }
    }
  }
  void getNodeType(const char*, int& type) override { type = 7; }
  void getNodeTypeStr(const char*, ConduitStr& type) override { type = "JOB"; }
  void strToNodeType(const char*, int& type) override { type = 7; }
  bool isClipNode(const char*) override { return false; }
  void getDisplayName(const char* id, ConduitStr& name) override { name = id; }
  void setFramePaths(const char*, const ConduitStrList&, const ConduitClipFormat&) override {}
  void getClipFormat(const char*, ConduitClipFormat&) override {}
  void getMetaData(const char* id, const char* stream, const char*, ConduitStr& data) override {
    readMetaData(id, stream, data);
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> l(mutex_);
      if (std::string(stream) == "info") hook = afterInfoRead_;
    }
    if (hook) hook(infoReads_.load());
  }
  void readMetaData(const char* id, const char* stream, ConduitStr& data) {
    const std::string node = id;
    if (node.rfind("/servergroups/", 0) == 0) {
      auto found = groups.find(node.substr(14));
      if (found == groups.end()) fail("No such group");
      data = found->second.c_str();
      return;
    }
    std::lock_guard<std::mutex> l(mutex_);
    auto job = jobs_.find(node);
    if (job == jobs_.end()) fail("No such job");
    if (std::string(stream) == "info") {
      ++infoReads_;
      if (failReads_) fail("Gateway restarting");
      data = ("<info>\n<name>" + job->second.name + "</name>\n<id>" + node + "</id>\n<state>" + job->second.state +
              "</state>\n<numTasksCompleted>" + std::to_string(job->second.completed) + "</numTasksCompleted>\n<servers>" +
              job->second.servers + "</servers>\n<failedServers>" + job->second.failedServers +
              "</failedServers>\n<lastError>" + job->second.lastError + "</lastError>\n</info>\n")
                 .c_str();
    } else if (std::string(stream) == "state") {
      data = job->second.state.c_str();
    } else if (std::string(stream) == "tasks") {
      ++tasksReads_;
      data = job->second.tasks.c_str();
    } else {
      data = job->second.details.c_str();
    }
  }
  void setMetaData(const char* id, const char* stream, const char* data) override {
    std::lock_guard<std::mutex> l(mutex_);
    if (refused_ == stream) fail("Refused by the test");
    auto job = jobs_.find(id);
    if (job == jobs_.end()) fail("No such job");
    const std::string name = stream;
    if (name == "info") {
      job->second.info = data;
    } else if (name == "xmlDetails") {
      job->second.details = data;
    } else if (name == "state") {
      job->second.state = data;
    }
  }
  void getAvailableMetaDataStreams(const char*, ConduitStrList& streams) override {
    for (const char* s : {"info", "state", "details", "xmlDetails", "tasks"}) streams.push_back(s);
  }

 private:
  [[noreturn]] static void fail(const char* text) { throw Conduit::CoException(text, __LINE__, __FILE__); }

  conduit_test::FakeFrameServer frames_;
  ConduitDaemonInfo info_;
  ConduitServerContext context_;
  std::unique_ptr<ConduitBaseServerAPI> base_;
  std::thread loop_;
  std::mutex mutex_;
  std::map<std::string, FakeJob> jobs_;
  std::vector<std::string> deleted_, archived_;
  std::string refused_, deleteRefusal_;
  std::atomic<bool> failReads_{false};
  std::atomic<int> infoReads_{0};
  std::function<void(int)> afterInfoRead_;
  std::atomic<int> tasksReads_{0};
  int nextId_ = 101;
};

}  // namespace submit_test
