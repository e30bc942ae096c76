// The lists a job object holds or exchanges: its server entries, job handles with lookup,
// its dependency list, and the dependency list as a document of its own.
//
// nrCJobDependency is the body of the manager command that replaces a job's
// dependencies: root element DependJobs with one Handle child ("%u") per handle.
//
// The lists hold plain values and cannot be copied; none is locked (the job object's
// owner serialises access).
#pragma once

#include <cstdint>

#include "datamodel/jobs/jobrecord.h"
#include "foundation/core/glist.h"
#include "foundation/xml/nrxml.h"

class nrJServerList : public gList<tagQstJobServer, 0> {};

class nrCJobHCollection : public gList<uint32_t, 0> {
 public:
  // Index of the first element equal to handle, or -1.
  virtual int FindJob(uint32_t handle);
};

class nrJobDepend : public nrCJobHCollection {};

class nrCJobDependency : public nrJobDepend, public nrXml {
 public:
  nrCJobDependency() = default;
  ~nrCJobDependency() override = default;

  int ListCount() { return Count(); }
  // Writes the handles under DependJobs (created when missing, emptied when present).
  bool Save() override;
  // Replaces the list with the Handle values of the parsed document's DependJobs root;
  // true, with an empty list, when there is none.
  bool Load() override;
};
