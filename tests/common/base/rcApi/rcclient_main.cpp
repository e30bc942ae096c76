// conduit-rc: one remote call from the command line, for tests.
//
//   conduit-rc HOST PORT METHOD [VALUE] [--async] [--object ID] [--timeout MS]
// Connects, logs in, makes the call and prints "ok <value>" or "error <text>" on standard
// output; exits 0 on success, 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rcApi/rcAPI.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: conduit-rc HOST PORT METHOD [VALUE] [--async] [--object ID] [--timeout MS]\n");
    return 2;
  }
  const char* host = argv[1];
  const int port = std::atoi(argv[2]);
  const char* method = argv[3];
  std::string value;
  bool sync = true;
  int object = 0;
  unsigned timeoutMs = 5000;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--async") == 0) {
      sync = false;
    } else if (std::strcmp(argv[i], "--object") == 0 && i + 1 < argc) {
      object = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeoutMs = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      value = argv[i];
    }
  }
  Conduit::rcAPI api;
  if (!api.connect(host, port, timeoutMs)) {
    std::printf("error %s\n", api.lastError().c_str());
    return 1;
  }
  std::string result;
  const bool ok = api.call(object, method, value.c_str(), sync, result, timeoutMs);
  std::printf("%s %s\n", ok ? "ok" : "error", result.c_str());
  return ok ? 0 : 1;
}
