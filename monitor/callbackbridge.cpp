// The notification bridge's message store: records kept under the list's lock until the
// user-interface thread takes them by id, the oldest dropped past the limit.
#include "monitor/callbackbridge.h"

namespace monitor {

bool doZadCallBackImp::HoldsLocked(uint32_t id) const {
  for (const tag_MgrMessages& r : held_) {
    if (r.id == id) return true;
  }
  return false;
}

uint32_t doZadCallBackImp::StoreMessage(const tag_MgrMessages& record) {
  tag_MgrMessages copy = record;
  if (copy.text.size() > kTextMax) copy.text.resize(kTextMax);
  std::lock_guard<std::mutex> guard(lock_);
  while (held_.size() > kHeldLimit) held_.pop_front();
  ++counter_;
  while (HoldsLocked(counter_)) ++counter_;
  copy.id = counter_;
  held_.push_back(std::move(copy));
  return counter_;
}

bool doZadCallBackImp::TakeMessage(uint32_t id, tag_MgrMessages* out) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->id != id) continue;
    if (out != nullptr) *out = std::move(*it);
    held_.erase(it);
    return true;
  }
  return false;
}

size_t doZadCallBackImp::HeldCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return held_.size();
}

void doZadCallBackImp::StoreAndPost(int message, uint32_t type, const wchar_t* text) {
  tag_MgrMessages record;
  record.type = type;
  if (text != nullptr) record.text = text;
  Post(message, StoreMessage(record));
}

}  // namespace monitor
