// CoSignalHandler: the process-wide table of handler records, and the broken-pipe guard.
#include "osal/CoSignalHandler.h"

#include <csignal>

namespace Conduit {

namespace {

// Keeps four-argument handlers in one static table indexed by signal number, filled by a
// constructor and read by tableEntry. An entry outlives the object that set it.
CoSignalHandler::Handler4* handlerTable() {
  // Cleared on first use.
  static CoSignalHandler::Handler4 table[CoSignalHandler::TABLE_SIZE] = {};
  return table;
}

}  // namespace

int CoSignalHandlerSafeGuard::initialized = 0;

CoSignalHandler::CoSignalHandler() : record_(nullptr) {}

CoSignalHandler::CoSignalHandler(int signal, Handler) : record_(new Record{signal}) {}

CoSignalHandler::CoSignalHandler(int signal, Handler4 handler) : record_(new Record{signal}) {
  // A null handler or a signal outside 0 to 22 leaves the table unchanged.
  if (handler != nullptr && signal >= 0 && signal < TABLE_SIZE) handlerTable()[signal] = handler;
}

CoSignalHandler::~CoSignalHandler() { delete record_; }

CoSignalHandler::Handler4 CoSignalHandler::tableEntry(int signal) {
  if (signal < 0 || signal >= TABLE_SIZE) return nullptr;
  return handlerTable()[signal];
}

CoSignalHandler_SIGPIPE::CoSignalHandler_SIGPIPE(Handler handler) : CoSignalHandler(SIGPIPE, handler) {
  // The disposition is process-wide and outlasts this object, as the destructor does not restore
  // the earlier one.
  std::signal(SIGPIPE, SIG_IGN);
}

CoSignalHandler_SIGPIPE::~CoSignalHandler_SIGPIPE() = default;

}  // namespace Conduit
