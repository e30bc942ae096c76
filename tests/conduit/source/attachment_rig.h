// The gateway with its frame port, for the attachment tests: the loopback daemon of the
// gateway fixture plus a frame server on a free loopback port, and the helpers that push and
// pull a job's attachment through it (from 127.0.0.1 through the Conduit client library, or
// byte by byte from any loopback address, another address standing for another machine).
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "ConduitFrameServer.h"
#include "clientapi/apifactory.h"
#include "datamodel/jobs/job.h"
#include "datamodel/jobs/jobrecord.h"
#include "manager/jobmanager.h"
#include "src/conduit/source/nodetree.h"
#include "tests/conduit/server/api/frame_rig.h"
#include "tests/conduit/source/gateway_fixture.h"

namespace attachment_test {

using conduit_test::RawFrameClient;
using conduit_test::token;
using namespace gateway_test;

inline std::atomic<int> frameDaemonPort{0};

// The loopback daemon with a frame port beside it.
inline int frameDaemon(QSConduitServerImp::LogCallback log) {
  ConduitDaemonInfo info;
  info.setFramePort(-1);
  info.setFramePortLast(-1);
  ConduitFrameServer frames(1, info);
  frames.start();
  frameDaemonPort = frames.port();
  const int result = loopbackDaemon(log);
  frameDaemonPort = 0;
  return result;
}

// A gateway serving both ports.
class AttachmentGateway : public Gateway {
 public:
  explicit AttachmentGateway(const std::string& config) : Gateway(config, &frameDaemon) {
    EXPECT_TRUE(eventually([] { return frameDaemonPort.load() != 0; }));
    // 127.0.0.2 stands for another machine.
    gateway().pushGrants().setLocalTest([](const std::string& ip) { return ip != "127.0.0.2"; });
  }
  int framePort() const { return frameDaemonPort.load(); }

  // Pushes bytes into the stream from the given address: "ok" or the refusal text.
  std::string push(const std::string& id, const std::string& bytes, const char* from = "127.0.0.1") {
    RawFrameClient raw(framePort(), from);
    raw.send(token("PushFile") + token(id) + token(std::to_string(bytes.size())));
    const std::string status = readToken(raw);
    if (!status.empty()) return status;
    raw.send(bytes);
    const std::string final = readToken(raw);
    return final.empty() ? "ok" : final;
  }
  // The stream's bytes as a pull from that address gets them, or "error: <status>".
  std::string pull(const std::string& id, const char* from = "127.0.0.1") {
    RawFrameClient raw(framePort(), from);
    raw.send(token("PullFile") + token(id) + token("65536"));
    const long long size = std::atoll(readToken(raw).c_str());
    const std::string bytes = raw.receive(static_cast<size_t>(size));
    const std::string status = readToken(raw);
    return status.empty() ? bytes : "error: " + status;
  }
  // The attachment's path as the manager holds it ("" when it holds no such job).
  static std::filesystem::path archiveOf(const std::string& id) {
    auto* core = dynamic_cast<TheNetworkManager*>(ManagerCore::instance->core());
    SimpleLockGuard guard(core->QueueLock());
    TheJobManager* job = core->JobOrPending(nrConduit::jobHandleFromId(id.c_str()));
    return job != nullptr ? std::filesystem::path(fc::WideToUtf8(job->ArchivePath())) : std::filesystem::path();
  }
  static std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static std::string readToken(RawFrameClient& raw) {
    std::string text;
    for (;;) {
      const std::string byte = raw.receive(1);
      if (byte.empty() || byte[0] == '\0') return text;
      text += byte;
    }
  }
};

// The id of a new job made through the node port by this test's connection.
inline std::string createJob(Gateway& g, const char* name) {
  const std::string made = g.create("/jobs", name, "JOB");
  EXPECT_EQ(0u, made.rfind("ok ", 0)) << made;
  return made.size() > 3 ? made.substr(3) : std::string();
}

}  // namespace attachment_test
