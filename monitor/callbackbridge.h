// doZadCallBackImp: the monitor's bridge from the client core's notification thread to
// the user-interface thread.
//
// Each notification that carries text stores a record (StoreMessage) and posts its window
// message with the record's id; the main frame takes the record on the user-interface
// thread (TakeMessage). The bridge never touches a window: it posts through the poster it
// was given, which posts only while the main frame's window exists.
//
// Messages: 1034 manager down, 1035 update, 1036 update with type and text, 1037 queue
// control taken, 1038 control asked for, 1041 panic, 1042 control granted, 1043 denied.
//
// Threads: StoreMessage and the notification operations run on the core's notification
// thread (several threads are safe), TakeMessage on the user-interface thread; the record
// list is the only shared state and its lock is held around every list operation.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "clientapi/callback.h"

namespace monitor {

enum BridgeMessage : int {
  kMsgManagerDown = 1034,
  kMsgUpdate = 1035,
  kMsgUpdateSpecific = 1036,
  kMsgQueueControl = 1037,
  kMsgQueryControl = 1038,
  kMsgPanic = 1041,
  kMsgGrantControl = 1042,
  kMsgDenyControl = 1043,
};

// One held notification (the monitor's tag_MgrMessages).
struct tag_MgrMessages {
  uint32_t id = 0;
  uint32_t type = 0;  // set only for update notifications
  std::wstring text;  // at most 511 characters
};

class doZadCallBackImp : public doZadCallBack {
 public:
  static constexpr size_t kHeldLimit = 512;
  static constexpr size_t kTextMax = 511;

  // poster(message, id) posts to the main frame when its window exists (id 0: none).
  using Poster = std::function<void(int message, uint32_t id)>;
  explicit doZadCallBackImp(Poster poster) : poster_(std::move(poster)) {}
  virtual ~doZadCallBackImp() = default;
  doZadCallBackImp(const doZadCallBackImp&) = delete;
  doZadCallBackImp& operator=(const doZadCallBackImp&) = delete;

  void ManagerDown() override { Post(kMsgManagerDown, 0); }
  void Update() override { Post(kMsgUpdate, 0); }
  void UpdateSpecific(uint32_t type, wchar_t* text) override { StoreAndPost(kMsgUpdateSpecific, type, text); }
  void QueryControl(wchar_t* text) override { StoreAndPost(kMsgQueryControl, 0, text); }
  void QueueControl(wchar_t* text) override { StoreAndPost(kMsgQueueControl, 0, text); }
  void QueueControl() override {}
  void Panic() override { Post(kMsgPanic, 0); }
  void GrantControl(wchar_t* text) override { StoreAndPost(kMsgGrantControl, 0, text); }
  void DenyControl(wchar_t* text) override { StoreAndPost(kMsgDenyControl, 0, text); }

  // Holds a copy of the record (text cut to 511 characters) under a new id: with more than
  // 512 records held the oldest go first; the id counter skips ids still held. The first
  // id is 1001.
  uint32_t StoreMessage(const tag_MgrMessages& record);
  // Copies out and removes the record with that id; false when none is held.
  bool TakeMessage(uint32_t id, tag_MgrMessages* out);
  size_t HeldCount();

 private:
  void Post(int message, uint32_t id) {
    if (poster_) poster_(message, id);
  }
  void StoreAndPost(int message, uint32_t type, const wchar_t* text);
  bool HoldsLocked(uint32_t id) const;

  Poster poster_;
  std::mutex lock_;
  std::deque<tag_MgrMessages> held_;

 protected:
  uint32_t counter_ = 1000;  // the last id handed out (guarded by lock_)
};

}  // namespace monitor
