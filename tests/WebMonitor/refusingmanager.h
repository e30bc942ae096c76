// The manager interface of the page tests: every job setter that a fake need not answer
// refuses. A fake derives from it and answers the reads (and the changes) its pages make.
#pragma once

#include "datamodel/api/managerapi.h"

namespace webmon_test {

class RefusingManager : public nrManagerApi22 {
 public:
  bool SetJobPriority(uint32_t, uint32_t) override { return false; }
  bool AddJobDependency(uint32_t, uint32_t) override { return false; }
  bool RemoveJobDependency(uint32_t, uint32_t) override { return false; }
  bool AddJobServer(uint32_t, tag_GMAC) override { return false; }
  bool RemoveJobServer(uint32_t, tag_GMAC) override { return false; }
  bool SetJobFlags(uint32_t, uint32_t) override { return false; }
  bool SetJobDescription(uint32_t, const wchar_t*) override { return false; }
  bool SetJobAlerts(uint32_t, tag_NotifyData*) override { return false; }
};

}  // namespace webmon_test
