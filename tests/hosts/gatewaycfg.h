// The Conduit gateway's configuration for tests that run a manager program (the manager
// service, the windowed manager): the manager starts its gateway, which reads
// <root>/Network/conduit.cfg (copied from the installation's sample only when missing).
// Written before the manager starts, this one keeps the gateway on this machine and out of
// the way of other tests: discovery off (MulticastPort=0, so nothing is sent to any group)
// and node and frame ports taken from the free ones (-1: the first free port from 49152, so
// tests running at once each get their own). The gateway logs the ports it took
// ("Conduit node port N, frame port M.") into the manager log; GatewayNodePort reads it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace gatewaycfg {

inline constexpr char kNodePortLine[] = "Conduit node port ";

// The file's text; administrators (names separated by ",") becomes [Security]
// QuillstoneAdministrators when not empty.
inline std::string TestConfig(const std::string& administrators = "") {
  std::string text = "[Server]\nNodePort=-1\nFramePort=-1\nMulticastPort=0\n";
  if (!administrators.empty()) text += "[Security]\nQuillstoneAdministrators=" + administrators + "\n";
  return text;
}

// Writes the configuration into the manager root's network folder.
inline void WriteTestConfig(const std::filesystem::path& root, const std::string& administrators = "") {
  std::filesystem::create_directories(root / "Network");
  std::ofstream(root / "Network" / "conduit.cfg", std::ios::binary | std::ios::trunc) << TestConfig(administrators);
}

// The node port the gateway logged in the text of the manager log; 0 while it has not.
inline int GatewayNodePort(const std::string& log) {
  const size_t at = log.rfind(kNodePortLine);
  if (at == std::string::npos) return 0;
  return std::atoi(log.c_str() + at + sizeof kNodePortLine - 1);
}

}  // namespace gatewaycfg
