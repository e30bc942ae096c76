// The manager object as the host of its web pages.
#include "manager/web/managerwebhost.h"

#include "foundation/system/syspath.h"
#include "manager/themanager.h"

std::wstring ManagerWebHost::RedirectAddress() { return manager_.m_GeneralSettings.HttpRedirection; }

// The slash is added only when missing, so "/srv/net" and "/srv/net/" both give "/srv/net/html/".
// With no network folder known the result is the relative path "html/".
std::wstring ManagerWebHost::HtmlFolder() {
  nrSystemPath* paths = manager_.SystemPath();
  std::wstring folder = paths != nullptr && paths->NetDir() != nullptr ? paths->NetDir() : L"";
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  return folder + L"html/";
}

std::wstring ManagerWebHost::ManagerName() { return manager_.m_ManagerInfo.SysInfo.ComputerName; }

nrSysLog* ManagerWebHost::Log() { return manager_.Log(); }

// The manager's own queue lock, which a caller must hold while it uses a job from JobList().
SimpleLock& ManagerWebHost::QueueLock() { return manager_.QueueLock(); }

TheJobList& ManagerWebHost::JobList() { return manager_.Jobs(); }
