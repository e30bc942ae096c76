// A job's attachment through the gateway's frame port: who may push it (the address of a
// node-port session that may write the job, for a bounded time, before the job's tasks went
// out), that pulls stay open, that unknown jobs are answered at once, and that the remains of
// cut pushes are swept when the gateway starts.
#include <gtest/gtest.h>

#include "tests/conduit/source/attachment_rig.h"
#include "tests/conduit/source/shared_core.h"

namespace {
using namespace attachment_test;
using farmkit::Clock;
namespace fs = std::filesystem;

// A job of another user, with an attachment, submitted straight to the manager.
std::string submitForeign(const wchar_t* name, const wchar_t* user) {
  farmkit::FarmFolder folder;
  const fs::path zip = folder.Path() / "foreign.zip";
  farmkit::WriteFile(zip, "the owner's archive");
  nrManagerApi2010* api = nrCreateManagerApi2010();
  EXPECT_TRUE(api->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", false));
  nrCJob2010 job;
  job.SetName(name);
  job.SetUser(user);
  job.SetPlugin(L"empty", 0);
  job.SetFlag(JOB_SUSPENDED | JOB_ALLSERVERS | JOB_ZIPARCHIVE);
  const int handle = api->SubmitJob(job, fc::Utf8ToWide(zip.string()).c_str());
  api->Disconnect(false);
  nrDestroyManagerApi2010(api);
  EXPECT_GE(handle, 0);
  return nrConduit::jobNodeId(static_cast<uint32_t>(handle));
}

}  // namespace

TEST(GatewayAttachments, OnlyTheOwnersAddressPushesAndEveryonePulls) {
  AttachmentGateway g("[Security]\nQuillstoneAdministrators=somebody-else\n");
  const std::string mine = createJob(g, "attached");
  const fs::path archive = AttachmentGateway::archiveOf(mine);
  ASSERT_FALSE(archive.empty());
  // tasksubmit's exchange: the creator pushes from its own address.
  EXPECT_EQ("ok", g.push(mine, "the real archive"));
  EXPECT_EQ("the real archive", AttachmentGateway::contents(archive));
  // The same claimed user from another machine has no node-port session there.
  EXPECT_EQ("Permission denied", g.push(mine, "#!/bin/sh\nrm -rf /\n", "127.0.0.2"));
  EXPECT_EQ("the real archive", AttachmentGateway::contents(archive));
  // Pulls follow the read rights: open to every connection.
  EXPECT_EQ("the real archive", g.pull(mine, "127.0.0.2"));

  // Another user's job: no request of ours may write it, so no push either.
  const std::string foreign = submitForeign(L"foreign", L"alice");
  EXPECT_EQ("error: Permission denied", g.write(foreign.c_str(), "details", "mine now"));
  EXPECT_EQ(0u, g.read(foreign.c_str(), "state").rfind("ok ", 0));
  EXPECT_EQ("Permission denied", g.push(foreign, "#!/bin/sh\n"));
  EXPECT_EQ("the owner's archive", g.pull(foreign));
  // Streams that are no job are refused as before.
  EXPECT_EQ("Invalid node ID", g.push("/jobs", "x"));
}

TEST(GatewayAttachments, AnAdministratorsSessionMayPushAnyJob) {
  AttachmentGateway g("[Security]\nQuillstoneAdministrators=" + me() + "\n");
  const std::string foreign = submitForeign(L"adminfix", L"alice");
  // No session of this address asked for the job yet.
  EXPECT_EQ("Permission denied", g.push(foreign, "fixed"));
  EXPECT_EQ(0u, g.read(foreign.c_str(), "state").rfind("ok ", 0));
  EXPECT_EQ("ok", g.push(foreign, "fixed"));
  EXPECT_EQ("fixed", g.pull(foreign));
  EXPECT_EQ("Permission denied", g.push(foreign, "other", "127.0.0.2"));
}

TEST(GatewayAttachments, APushAfterTheTasksWentOutIsRefused) {
  AttachmentGateway g("[Security]\nQuillstoneAdministrators=somebody-else\n");
  const std::string mine = createJob(g, "running");
  EXPECT_EQ("ok", g.push(mine, "first"));
  {
    auto* core = dynamic_cast<TheNetworkManager*>(ManagerCore::instance->core());
    SimpleLockGuard guard(core->QueueLock());
    TheJobManager* job = core->JobOrPending(nrConduit::jobHandleFromId(mine.c_str()));
    ASSERT_NE(nullptr, job);
    job->AboutToStart();  // what handing a block to a render server does
  }
  EXPECT_EQ("Permission denied", g.push(mine, "second"));
  EXPECT_EQ("first", g.pull(mine));
}

TEST(GatewayAttachments, TheRightLastsABoundedTime) {
  AttachmentGateway g("[Security]\nQuillstoneAdministrators=somebody-else\n");
  std::atomic<uint64_t> now{1000};
  g.gateway().pushGrants().setClock([&] { return now.load(); });
  const std::string mine = createJob(g, "later");
  now += nrConduit::PushGrants::kGrantMs - 1;
  EXPECT_EQ("ok", g.push(mine, "in time"));
  now += 2;
  EXPECT_EQ("Permission denied", g.push(mine, "too late"));
  // The owner's next request renews it.
  EXPECT_EQ(0u, g.read(mine.c_str(), "state").rfind("ok ", 0));
  EXPECT_EQ("ok", g.push(mine, "renewed"));
  EXPECT_EQ("renewed", g.pull(mine));
}

TEST(GatewayAttachments, UnknownJobsAreAnsweredAtOnce) {
  AttachmentGateway g("");
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ("error: No such job.", g.pull("987654"));
  EXPECT_EQ("error: No such job.", g.read("987654", "info"));
  EXPECT_EQ("No such job.", g.push("987654", "x"));
  // Five requests that each waited out twenty tries of 100 ms took ten seconds; answered at
  // once they take milliseconds, so the bound leaves room for a loaded machine.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
}

TEST(GatewayAttachments, RemainsOfCutPushesAreSweptAtStart) {
  fs::path archive, leftover, kept;
  std::string id;
  {
    AttachmentGateway g("[Security]\nQuillstoneAdministrators=somebody-else\n");
    id = createJob(g, "cut");
    EXPECT_EQ("ok", g.push(id, "complete"));
    archive = AttachmentGateway::archiveOf(id);
  }
  // What a push cut by a kill leaves beside the archive, and a file that only looks alike.
  leftover = archive.string() + ".partAb12Z9";
  kept = archive.parent_path() / "notes.partAb12Z9";
  farmkit::WriteFile(leftover, "half an archive");
  farmkit::WriteFile(kept, "not a transfer");
  AttachmentGateway g("[Security]\nQuillstoneAdministrators=somebody-else\n");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ("complete", AttachmentGateway::contents(archive));
  // Deleting the job takes whatever is left in its folder.
  farmkit::WriteFile(leftover, "half again");
  EXPECT_EQ("ok", g.destroy(id.c_str()));
  EXPECT_TRUE(eventually([&] { return !fs::exists(leftover); }));
}

// The addresses of this machine count as one peer: a client here may reach the node port on
// 127.0.0.1 and the frame port on an interface address.
TEST(GatewayAttachments, PushRightsByPeerAddress) {
  nrConduit::PushGrants grants;
  uint64_t now = 5000;
  grants.setClock([&] { return now; });
  grants.setLocalTest([](const std::string& ip) { return ip == "127.0.0.1" || ip == "10.9.8.7"; });
  grants.grant("127.0.0.1", 42);
  grants.grant("192.0.2.1", 43);
  struct Case {
    const char* ip;
    uint32_t job;
    bool allowed;
  };
  for (const Case& c : {Case{"127.0.0.1", 42, true}, Case{"10.9.8.7", 42, true}, Case{"::ffff:10.9.8.7", 42, true},
                        Case{"192.0.2.1", 42, false}, Case{"127.0.0.1", 43, false}, Case{"192.0.2.1", 43, true},
                        Case{"::ffff:192.0.2.1", 43, true}, Case{"192.0.2.2", 43, false}}) {
    EXPECT_EQ(c.allowed, grants.allows(c.ip, c.job)) << c.ip << " " << c.job;
  }
  grants.forget(42);
  EXPECT_FALSE(grants.allows("127.0.0.1", 42));
  now += nrConduit::PushGrants::kGrantMs;
  EXPECT_FALSE(grants.allows("192.0.2.1", 43));
}

// Grants end kGrantMs after they were last given: allows refuses an ended grant at once, and
// ended grants are dropped at a later grant, at most once every kDropEveryMs; a grant renewed
// in between outlives its first end.
TEST(GatewayAttachments, PushRightsEndAndAreDropped) {
  nrConduit::PushGrants grants;
  const uint64_t span = nrConduit::PushGrants::kGrantMs;
  const uint64_t drop = nrConduit::PushGrants::kDropEveryMs;
  uint64_t now = 1000;
  grants.setClock([&] { return now; });
  grants.setLocalTest([](const std::string&) { return false; });
  grants.grant("192.0.2.1", 1);
  now += span / 2;
  grants.grant("192.0.2.1", 2);
  grants.grant("192.0.2.1", 1);  // renewed
  EXPECT_EQ(grants.count(), 2u);
  now = 1000 + span;  // job 1's first end
  EXPECT_TRUE(grants.allows("192.0.2.1", 1));
  grants.grant("192.0.2.9", 9);
  EXPECT_EQ(grants.count(), 3u);
  now = 1000 + span + span / 2;  // job 2's end and job 1's renewed end
  EXPECT_FALSE(grants.allows("192.0.2.1", 1));
  EXPECT_FALSE(grants.allows("192.0.2.1", 2));
  grants.grant("192.0.2.9", 9);
  EXPECT_EQ(grants.count(), 1u);
  // Granted again within kDropEveryMs of that drop: the ended one stays until the next.
  grants.grant("192.0.2.9", 8);
  now += 1;
  grants.grant("192.0.2.9", 7);
  now = 1000 + span + span / 2 + span;  // 9 and 8 have ended, 7 not quite
  grants.grant("192.0.2.9", 6);
  EXPECT_EQ(grants.count(), 2u);
  now += drop - 1;
  grants.grant("192.0.2.9", 5);
  EXPECT_EQ(grants.count(), 3u);  // 7 ended meanwhile, and stays until the next drop
  EXPECT_FALSE(grants.allows("192.0.2.9", 7));
  now += 1;
  grants.grant("192.0.2.9", 5);
  EXPECT_EQ(grants.count(), 2u);
}
