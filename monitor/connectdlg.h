// The connect dialog's manager search and the control request dialog's count-down, as
// program logic (the windows are in monitordialogs.h).
//
// ManagerSearch: with automatic search on, the dialog creates one search listener (a UDP
// session on the answer port, 3235 unless given, of the family of the library's default
// address) the first time, and each search sends the probe from it through the manager
// interface (SearchManagers). Every tick, when the number of names listed differs from the
// number of answers collected, each answering address is asked for its information
// (ProbeManager, a short connection of its own whose every wait is bounded) and the
// manager's computer name is listed; an address whose probe fails adds nothing, so the next
// tick probes again. A listener that cannot be made (the answer port taken by another
// monitor on this machine) or a probe that cannot be sent is reported as an error text
// and the search is switched off; nothing throws out of this class.
//
// ControlCountdown: ten ticks; while above 0 it shows "%02d", at 0 the dialog closes as if
// OK had been pressed (control is given away).
//
// User-interface thread only; the listener's thread fills its own locked answer list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/api/managerapi.h"

class UDPSession2010;

namespace monitor {

inline constexpr uint16_t kSearchAnswerPort = 3235;

class ManagerSearch {
 public:
  explicit ManagerSearch(nrManagerApi* api, uint16_t answerPort = kSearchAnswerPort);
  ~ManagerSearch();
  ManagerSearch(const ManagerSearch&) = delete;
  ManagerSearch& operator=(const ManagerSearch&) = delete;

  // Empties the names and sends a search for managers on port (making the listener the
  // first time). False when the listener cannot be made or the probe cannot be sent;
  // *error then holds the reason and the search is not active.
  bool Start(uint16_t port, std::wstring* error);
  // Stops searching; the listener stays until the object goes.
  void Stop() { active_ = false; }
  bool Active() const { return active_; }
  bool HasListener() const { return listener_ != nullptr; }
  // One tick of the dialog's timer: true when the names were rebuilt.
  bool Tick();
  const std::vector<std::wstring>& Names() const { return names_; }

 private:
  nrManagerApi* api_;
  uint16_t answerPort_;
  uint16_t port_ = 0;
  bool active_ = false;
  std::unique_ptr<UDPSession2010> listener_;
  std::vector<std::wstring> names_;
};

class ControlCountdown {
 public:
  static constexpr int kStart = 10;
  // One tick; true when the count reached 0 (close with OK). *text gets "%02d" while above 0.
  bool Tick(std::wstring* text);
  int Count() const { return count_; }

 private:
  int count_ = kStart;
};

}  // namespace monitor
