// JobSubmission: creates the job (or one per server with -perServer) through the manager's
// Conduit gateway and gives it its documents, its attachment and its state.
//
// The Conduit server handle is made by the first Submit and owned here; the job node handle is
// the job created last. A step that fails deletes the job it was making. One thread, and while
// the first exchange with a port named by -port waits, a watch of that port (GatewayWatch).
#pragma once

#include <memory>
#include <string>

#include "tools/submit/submit_options.h"

class ConduitServerHandle;
class ConduitNodeHandle;

namespace tasksubmit {

class JobBuilder;
class GatewayWatch;

class JobSubmission {
 public:
  JobSubmission(const SubmitOptions& options, const JobBuilder& builder, const Console& console);
  JobSubmission(const JobSubmission&) = delete;
  JobSubmission& operator=(const JobSubmission&) = delete;
  ~JobSubmission();

  bool Submit();
  bool CreateJob(const std::string& serverName, ConduitNodeHandle& job);

  // Null before the first Submit.
  ConduitServerHandle* server() const { return server_.get(); }
  ConduitNodeHandle* jobNode() const { return jobNode_.get(); }

 private:
  // Submit's work, with the port watched until its first exchange is over.
  bool SubmitJobs();
  void RemoveHalfMade(ConduitNodeHandle& job, const std::string& name);
  // Ends the watch of the port once its first exchange is over, keeping what it found.
  void EndWatch();
  // Says where the gateway was looked for and, as far as can be told, why it did not answer.
  void ExplainUnreached(const char* error);
  const SubmitOptions& opts_;
  const JobBuilder& builder_;
  const Console& console_;
  std::unique_ptr<ConduitServerHandle> server_;
  std::unique_ptr<ConduitNodeHandle> jobNode_;
  std::unique_ptr<GatewayWatch> watch_;
  // The first line the watched port sent unasked, when it was not a gateway's.
  std::string spokeFirst_;
};

}  // namespace tasksubmit
