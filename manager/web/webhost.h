// WebPageHost: what the built-in web pages need of the manager.
//
// The manager's session hands a browser's connection to a WebRequestHandler together with
// a host; the handler reads the manager's settings, its name and its jobs only through
// this interface, so the pages can be served by a test server as well as by the manager
// (ManagerWebHost adapts the manager object).
#pragma once

#include <string>

class SimpleLock;
class TheJobList;
class nrSysLog;

class WebPageHost {
 public:
  virtual ~WebPageHost() = default;

  // The address every request is redirected to; empty when the pages are served.
  virtual std::wstring RedirectAddress() = 0;
  // The folder the pages are served from, ending with "/".
  virtual std::wstring HtmlFolder() = 0;
  // The manager's computer name.
  virtual std::wstring ManagerName() = 0;
  // The manager's log; may be null.
  virtual nrSysLog* Log() = 0;
  // The queue lock, and the job collection that may only be read while it is held.
  virtual SimpleLock& QueueLock() = 0;
  virtual TheJobList& JobList() = 0;
};
