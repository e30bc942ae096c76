// The job list shared by the listings of one pass of the node port's loop.
#include "src/conduit/source/passjoblist.h"

namespace nrConduit {

PassJobList::List PassJobList::get(uint64_t pass, const Fetch& fetch) {
  uint64_t changes;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (pass != 0 && kept_ && keptPass_ == pass) return kept_;
    kept_.reset();
    ++fetches_;
    changes = changes_;
  }
  // The list goes back to the manager's table once nothing reads it, to be filled again.
  JobWorkList fetched = fetch();
  List list;
  if (fetched) {
    list = List(fetched.release(), [](const nrCJobWList* done) {
      WorkListTable::Instance().GiveBackJobs(JobWorkList(const_cast<nrCJobWList*>(done)));
    });
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // A change made while the list was being fetched may be missing from it.
  if (pass != 0 && changes == changes_) {
    kept_ = list;
    keptPass_ = pass;
  }
  return list;
}

void PassJobList::changed() {
  std::lock_guard<std::mutex> guard(mutex_);
  kept_.reset();
  ++changes_;
}

uint64_t PassJobList::fetches() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return fetches_;
}

}  // namespace nrConduit
