#include "hosts/gui/coreworker.h"

#include "platform/ui/threadname.h"

namespace gui {

bool CoreWorker::Start(std::function<void()> body) {
  if (active_.load()) return false;
  Join();
  active_ = true;
  thread_ = std::thread([this, body = std::move(body)] {
    ui::NameCurrentThread(name_.c_str());
    body();
    active_ = false;
  });
  return true;
}

void CoreWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace gui
