// The stop scopes of the parsing threads (see parsestop.h).
#include "foundation/xml/parsestop.h"

namespace {

thread_local nrXmlStopScope* t_innermost = nullptr;

}  // namespace

nrXmlStopScope::nrXmlStopScope(std::function<bool()> asked) : asked_(std::move(asked)), outer_(t_innermost) {
  t_innermost = this;
}

nrXmlStopScope::~nrXmlStopScope() { t_innermost = outer_; }

nrXmlParseStop nrXmlStopScope::ForThisThread() {
  return t_innermost != nullptr ? nrXmlParseStop(t_innermost->asked_) : nrXmlParseStop();
}
