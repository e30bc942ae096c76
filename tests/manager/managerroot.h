// A manager's installation root in a test's temporary folder: Network/quillstone.xml
// written from the few settings the tests vary, and the path environment (NW_ROOT_PATH,
// NW_RES_PATH with the checkout's resources) pointed at it until ClearManagerRoot.
// The environment is process-wide: one root per test at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/system/syspath.h"

struct ManagerRootSettings {
  explicit ManagerRootSettings(uint16_t port) : managerPort(port) {}
  uint16_t managerPort;
  int serverPort = 3233;
  int maxBlockSize = 128000;
  std::string timerCfg;         // the elements of <TimerCfg>; none when empty
  std::string managerSettings;  // elements of <ManagerSettings> before the manager's MAC
};

// Writes the configuration below root and points the path environment at root.
inline void UseManagerRoot(const std::string& root, const ManagerRootSettings& s) {
  const std::string net = root + "/Network";
  ::mkdir(net.c_str(), 0755);
  {
    std::ofstream cfg(net + "/quillstone.xml");
    cfg << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration>\n"
        << "<GeneralCfg><ManagerPort>" << s.managerPort << "</ManagerPort><ServerPort>" << s.serverPort
        << "</ServerPort><MaxBlockSize>" << s.maxBlockSize
        << "</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>\n";
    if (!s.timerCfg.empty()) cfg << "<TimerCfg>" << s.timerCfg << "</TimerCfg>\n";
    cfg << "<AppDetails><ManagerSettings>" << s.managerSettings
        << "<ManagerMAC>02AB000000010000</ManagerMAC></ManagerSettings></AppDetails>\n"
        << "</SystemConfiguration>\n";
  }
  ::setenv("NW_ROOT_PATH", root.c_str(), 1);
  const char* src = std::getenv("FC_SOURCE_DIR");
  ::setenv("NW_RES_PATH", (std::string(src != nullptr ? src : ".") + "/resources").c_str(), 1);
  nrReadPathEnvironment();
}

// Takes the path environment back from the test's root.
inline void ClearManagerRoot() {
  ::unsetenv("NW_ROOT_PATH");
  ::unsetenv("NW_RES_PATH");
  nrReadPathEnvironment();
}
