// doZadCallBack: how a client program hears from its manager interface.
//
// A program derives from it and overrides what it needs; every operation has a default
// that does nothing (Progress answers false: go on). The object belongs to the program and
// must outlive the interface it is given to (nrManagerApi::SetCallBack).
//
// Threads: the notification operations (ManagerDown to DenyControl) run on the interface's
// listener thread, or on the thread that calls ReleaseUpdates for notifications that were
// held, in both cases while the listener's queue lock is held; they may call HoldUpdates,
// ReleaseUpdates, UpdatesHeld and any manager command, but must not wait for another
// thread that is calling HoldUpdates or ReleaseUpdates. Progress and ProgressMsg run on the
// thread of the command. Text pointers are valid only during the call.
#pragma once

#include <cstdint>

class doZadCallBack {
 public:
  doZadCallBack() = default;
  doZadCallBack(const doZadCallBack&) = default;
  doZadCallBack& operator=(const doZadCallBack&) = default;

  // A transfer moved done of total bytes; true asks it to stop.
  virtual bool Progress(int total, int done);
  // A line of progress text ("Connecting...", "Searching for managers...").
  virtual void ProgressMsg(const wchar_t* text);
  // The manager is going down; the interface no longer counts as connected.
  virtual void ManagerDown();
  // Something in the queue changed (always followed by UpdateSpecific).
  virtual void Update();
  // What changed: the update type and its text (a job handle, a server's 16 hex digits,
  // or both with a value).
  virtual void UpdateSpecific(uint32_t type, wchar_t* text);
  // The client named by text asks this client, which holds queue control, for it.
  virtual void QueryControl(wchar_t* text);
  // The client named by text took queue control.
  virtual void QueueControl(wchar_t* text);
  virtual void QueueControl();
  // The listener stopped on a socket error: no further notifications arrive.
  virtual void Panic();
  // A request for queue control was granted (this client holds it now) or refused; text
  // names the client that answered.
  virtual void GrantControl(wchar_t* text);
  virtual void DenyControl(wchar_t* text);

 protected:
  // Not deleted through this interface: the program owns its object.
  ~doZadCallBack() = default;
};

// A callback that does nothing, for a program that wants no notifications and no progress
// but must hand an object on (every operation keeps its default).
class doZadNullCallBack final : public doZadCallBack {
 public:
  doZadNullCallBack() = default;
  ~doZadNullCallBack() = default;
  doZadNullCallBack(const doZadNullCallBack&) = default;
  doZadNullCallBack& operator=(const doZadNullCallBack&) = default;
};
