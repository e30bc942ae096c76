/*
 * Labels the calling thread through pthreads, treating a null name as empty.
 */
#include "platform/ui/threadname.h"

#include <pthread.h>

#include <string>

namespace ui {

void NameCurrentThread(const char* name) {
  // pthread_setname_np rejects a longer name instead of shortening it.
  const std::string cut = std::string(name != nullptr ? name : "").substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace ui
