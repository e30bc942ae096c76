// Thread names through pthread_setname_np and pthread_getname_np.
#include "platform/thread/threadname.h"

#include <pthread.h>

#include <cstring>

namespace fcplatform {

void SetCurrentThreadName(const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  // The spare zero byte ends the name even at full length. The cut is made here because
  // pthread_setname_np refuses a longer name instead of shortening it.
  char cut[kThreadNameMax + 1] = {};
  std::memcpy(cut, name, strnlen(name, kThreadNameMax));
  pthread_setname_np(pthread_self(), cut);
}

std::string CurrentThreadName() {
  char name[kThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::string();
  return std::string(name);
}

}  // namespace fcplatform
