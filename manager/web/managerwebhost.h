// ManagerWebHost: the manager object as the host of its built-in web pages.
//
// The manager's session makes one on its thread when a browser connects:
//   ManagerWebHost host(*manager);
//   WebRequestHandler(host, *this, peerText).HandleHttpRequest();
// The pages are served from the folder "html" of the manager's network folder.
#pragma once

#include "manager/web/webhost.h"

class TheNetworkManager;

class ManagerWebHost : public WebPageHost {
 public:
  explicit ManagerWebHost(TheNetworkManager& manager) : manager_(manager) {}

  std::wstring RedirectAddress() override;
  std::wstring HtmlFolder() override;
  std::wstring ManagerName() override;
  nrSysLog* Log() override;
  SimpleLock& QueueLock() override;
  TheJobList& JobList() override;

 private:
  TheNetworkManager& manager_;
};
