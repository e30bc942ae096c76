// The console host of the render-server core as a program: start on a temporary root that
// names a fake manager on 127.0.0.1, greet a TCP connection, announce itself after the
// start pause, and stop cleanly on SIGTERM; a bad command line and a failed initialisation
// end it with their exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/hosts/farmkit.h"
#include "tests/renderserver/core/serverkit.h"
#include "transport/bytes.h"

namespace {

using farmkit::In;
using farmkit::Program;

TEST(ServerHost, GreetsTheManagerAnnouncesItselfAndStopsOnSigterm) {
  serverkit::Installation install;
  serverkit::FakeManager manager;
  const uint16_t serverPort = serverkit::FreePort(SOCK_STREAM);
  install.WriteServerConfig(manager.Port(), serverPort);

  auto host = Program::Start(SERVERHOST_PATH, {"--root", install.Root()});
  ASSERT_TRUE(host->Started());
  ASSERT_TRUE(
      host->WaitFor("TCP server started listening on port: " + std::to_string(serverPort), In(serverkit::kMustComeMs)))
      << host->Output();
  EXPECT_NE(host->Output().find("INF Render server started."), std::string::npos) << host->Output();
  {
    serverkit::Link link(serverPort);
    EXPECT_EQ(link.Byte(), 1);  // the session's greeting
  }
  // The first announcement follows the main loop's pause of five seconds.
  serverkit::Received announce;
  ASSERT_TRUE(manager.WaitFor(GPacketCode::Announce, announce, serverkit::kMustComeMs)) << host->Output();
  EXPECT_EQ(fcbytes::GetBE16(announce.packet.DataBytes() + 236), serverPort);

  host->Signal(SIGTERM);
  EXPECT_EQ(host->Exit(serverkit::kMustComeMs), 0) << host->Output();
  EXPECT_NE(host->Output().find("Render server stopped."), std::string::npos) << host->Output();
}

TEST(ServerHost, ABadCommandLineOrAFailedStartEndsTheProgram) {
  {
    auto host = Program::Start(SERVERHOST_PATH, {"--bogus"});
    EXPECT_EQ(host->Exit(serverkit::kMustComeMs), 1);
    EXPECT_NE(host->Output().find("usage: serverhost --root <folder>"), std::string::npos);
  }
  {
    serverkit::Installation install;
    install.WriteServerConfig(serverkit::FreePort(SOCK_DGRAM), serverkit::FreePort(SOCK_STREAM), "0000000000000000");
    auto host = Program::Start(SERVERHOST_PATH, {"--root", install.Root()});
    EXPECT_EQ(host->Exit(serverkit::kMustComeMs), 2) << host->Output();
    EXPECT_NE(host->Output().find("No MAC address was found for this machine."), std::string::npos) << host->Output();
  }
}

}  // namespace
