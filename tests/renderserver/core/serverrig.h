// A render server under test: a temporary installation whose configuration points the
// server at a fake manager on 127.0.0.1, the server object started on a thread of its own,
// and the manual clock its timers run on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "renderserver/core/theserver.h"
#include "tests/renderserver/core/serverkit.h"

namespace serverkit {

class ServerRig : public ::testing::Test {
 protected:
  ServerRig() : clockScope_(clock_) {}
  ~ServerRig() override { Stop(); }

  // Writes the configuration and initialises the server; false when Init fails.
  bool Make(const std::string& mac = "001A2B3C4D5E0000", int ackTimeout = 20000, int ackRetries = 2) {
    serverPort_ = FreePort(SOCK_STREAM);
    install_.WriteServerConfig(manager_.Port(), serverPort_, mac, ackTimeout, ackRetries);
    server_ = static_cast<TheNetworkServer*>(nrCreateNetworkServer());
    return server_->Init(install_.Program().c_str(), nullptr, &log_);
  }
  // Make, then StartServer on its thread; waits until the server listens.
  void Start() {
    ASSERT_TRUE(Make()) << fc::WideToUtf8(log_.All());
    Run();
    ASSERT_TRUE(log_.WaitFor(L"TCP server started listening")) << fc::WideToUtf8(log_.All());
  }
  void Run() {
    thread_ = std::thread([this] { server_->StartServer(); });
  }
  void Stop() {
    if (server_ == nullptr) return;
    server_->CloseServer(true);
    if (thread_.joinable()) thread_.join();
    nrDestroyNetworkServer(server_);
    server_ = nullptr;
  }

  // Moves the clock in steps until the log holds the text (count times).
  bool PumpLog(const std::wstring& text, uint64_t step = 1000, int count = 1, int realMs = kMustComeMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(realMs);
    while (Clock::now() < end) {
      if (log_.WaitFor(text, count, 20)) return true;
      clock_.AdvanceMs(step);
      manager_.KeepAlive(clock_);
    }
    return false;
  }

  // Waits for the announcement (moving the clock), then registers the server over TCP the
  // way the manager does: 0x0D, 0x16, 0x0A. Leaves the documents in document_ and modules_.
  void Register() {
    Received announce;
    ASSERT_TRUE(manager_.WaitFor(GPacketCode::Announce, announce, kMustComeMs, &clock_, 1000));
    const int ended = log_.Count(L"Manager connection ended.");
    Link link(serverPort_);
    ASSERT_TRUE(link.Connected());
    ASSERT_EQ(link.Byte(), 1);
    link.Packet(GPacketCode::ConnectionInfo, &manager_.Mac());
    ASSERT_EQ(link.Byte(), 1);
    const uint32_t size = link.LE32();
    ASSERT_GT(size, 0u);
    ASSERT_LT(size, 0xA00000u);
    link.Ack();
    document_ = link.Read(size);
    ASSERT_EQ(document_.size(), size);
    link.Ack();
    link.Packet(GPacketCode::MachineInfo, &manager_.Mac());
    ASSERT_EQ(link.Byte(), 1);
    const uint32_t modules = link.LE32();
    modules_ = link.Read(modules);
    ASSERT_EQ(modules_.size(), modules);
    link.Packet(GPacketCode::Connected, &manager_.Mac());
    ASSERT_EQ(link.Byte(), 1);
    ASSERT_TRUE(link.ClosedByPeer());
    ASSERT_TRUE(log_.WaitFor(L"Manager found at 127.0.0.1"));
    // Log lines arrive through the log's writer thread: the session's last line is awaited
    // here, so that a later count of ended sessions starts after it.
    ASSERT_TRUE(log_.WaitFor(L"Manager connection ended.", ended + 1));
  }

  // A ping answered with '0': the link is up.
  bool Ping() {
    manager_.Send(GPacketCode::Ping);
    return manager_.WaitDigit('0', kMustComeMs);
  }

  fc::clock::ManualClock clock_;
  fc::clock::ScopedClockSource clockScope_;
  Installation install_;
  FakeManager manager_;
  LogLines log_;
  uint16_t serverPort_ = 0;
  TheNetworkServer* server_ = nullptr;
  std::thread thread_;
  std::string document_;
  std::string modules_;
};

}  // namespace serverkit
