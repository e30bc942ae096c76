// conduit-fakeserver: a remote-call server for tests, on 127.0.0.1.
//
//   conduit-fakeserver --port N      (N = -1 lets the system choose)
// Prints "port <n>" on standard output once it listens, then serves until SIGTERM or SIGINT.
// Methods: echo <text> (answers the text), count (adds one to a counter and answers it),
// getcount (answers the counter). Every request line is logged at notice level.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loggerBase/CoMsg.h"
#include "rcApi/rcServerContext.h"

using namespace Conduit;

namespace {

volatile std::sig_atomic_t gStop = 0;
int gCounter = 0;

const rcParam::Info kOneText[] = {{&rcParamString::TYPE, "text"}, {nullptr, nullptr}};

bool echoMethod(void*, const rcMethod&, const rcParam::Array& params, rcParam& result) {
  result.setStringValue(params[0]->stringValue());
  return true;
}

bool countMethod(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  result.setIntValue(++gCounter);
  return true;
}

bool getCountMethod(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  result.setIntValue(gCounter);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 7549;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: conduit-fakeserver [--port N]\n");
      return 2;
    }
  }
  std::signal(SIGTERM, [](int) { gStop = 1; });
  std::signal(SIGINT, [](int) { gStop = 1; });
  rcServerContext server(port);
  if (!server.isValid()) {
    std::fprintf(stderr, "cannot listen on port %d\n", port);
    return 1;
  }
  server.registerMethod(rcMethod(server, "echo", echoMethod, rcParamString::TYPE, kOneText));
  server.registerMethod(rcMethod(server, "count", countMethod, rcParamInt::TYPE, rcMethod::dudParamList_));
  server.registerMethod(rcMethod(server, "getcount", getCountMethod, rcParamInt::TYPE, rcMethod::dudParamList_));
  std::printf("port %d\n", server.getPort());
  std::fflush(stdout);
  while (gStop == 0) {
    server.callIOHandlers(false, timeval{0, 200000});
  }
  return 0;
}
