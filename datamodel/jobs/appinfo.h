// The application-information interfaces of a job type.
//
// A job object owns one of these (nrCJob::AppInfo): it creates it in InitPluginData and
// deletes it through the virtual destructor. Viewers and editors ask it for the job
// type's display names, information lines, output names, typed job parameters and the
// time-outs that the render server allows the application. The defaults here are those
// of a job type that knows nothing of its application; job types derive their own.
// nrAppInfo2 is made from job version 230 on; nrAppInfo3 adds the editing hooks of
// desktop programs, which get the parent window as an opaque handle.
//
// None of these classes holds data; none is locked or copied.
#pragma once

#include <cstdint>

#include "foundation/core/cstr.h"
#include "foundation/core/glist.h"

class nrAppDataCollection;
class nrAppDataCollection2;

// A window of the calling program, passed through untouched.
using nrWindowHandle = void*;

// One information line: the heading of its group, a label and a value (at most 255
// characters each).
struct tagFARMCORE_APPINFO {
  static constexpr int kTextSize = 256;  // wide characters, terminator included
  wchar_t Section[kTextSize];
  wchar_t Label[kTextSize];
  wchar_t Value[kTextSize];
};

class nrAppInfo {
 public:
  nrAppInfo() = default;
  virtual ~nrAppInfo();
  nrAppInfo(const nrAppInfo&) = delete;
  nrAppInfo& operator=(const nrAppInfo&) = delete;

  virtual bool Valid();
  virtual const wchar_t* AppDisplayName();       // "#$$??$$##" when unknown
  virtual const wchar_t* AppDisplayNameShort();  // "#$$??$$##" when unknown
  // Appends the job type's information lines.
  virtual void GetAppInfo(gList<tagFARMCORE_APPINFO, 0>& lines);
  virtual void GetAppData(nrAppDataCollection& data);
  virtual void SetAppData(nrAppDataCollection& data);
  // Milliseconds allowed for starting the application, for closing it, and for one task.
  virtual uint32_t AppUpTimeout();    // 1 200 000
  virtual uint32_t AppDownTimeout();  // 30 000
  virtual uint32_t AppBusyTimeout();  // 3 600 000 000
};

class nrAppInfo2 : public nrAppInfo {
 public:
  nrAppInfo2() = default;
  ~nrAppInfo2() override;

  using nrAppInfo::GetAppData;
  using nrAppInfo::SetAppData;
  // The number of output files of a task, and the name of one of them (false, name
  // unchanged, when there is none).
  virtual int GetOutputCount(uint32_t task);
  virtual bool GetOutput(uint32_t task, int index, QSString::CStr& name);
  virtual void GetAppData(nrAppDataCollection2& data);
  virtual void SetAppData(nrAppDataCollection2& data);
};

class nrAppInfo3 : public nrAppInfo2 {
 public:
  nrAppInfo3() = default;
  ~nrAppInfo3() override;

  virtual uint32_t GuiFlags();                     // 0
  virtual bool EditJob(nrWindowHandle parent);     // false
  virtual bool SubmitJob(nrWindowHandle parent);   // false
  virtual void JobProperties(nrWindowHandle parent);
};
