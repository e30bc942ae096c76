// A job's attachment while the manager still holds the new job in its change queue (its loop
// has not taken it into the job list yet): tasksubmit pushes the archive before it sets the
// job waiting, so the push must find the job there.
#include <gtest/gtest.h>

#include "tests/conduit/source/attachment_rig.h"

namespace {
using namespace attachment_test;

ManagerCore* makeCore() {
  auto* core = new ManagerCore;
  core->startDelayMs = 600000;  // the loop takes no job during the test
  return core;
}
const auto* const registered = ::testing::AddGlobalTestEnvironment(makeCore());

}  // namespace

TEST(GatewayPendingAttachments, ANewJobsArchiveIsPushedAndPulledBeforeTheJobIsListed) {
  AttachmentGateway g("[Security]\nQuillstoneAdministrators=somebody-else\n");
  for (int i = 0; i < 3; ++i) {
    const std::string id = createJob(g, ("queued" + std::to_string(i)).c_str());
    EXPECT_EQ("ok", g.push(id, "archive " + std::to_string(i)));
    EXPECT_EQ("archive " + std::to_string(i), g.pull(id));
    EXPECT_EQ("Permission denied", g.push(id, "x", "127.0.0.2"));
  }
}
