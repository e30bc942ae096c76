// Adapters: job types provided by external programs.
//
// An adapter is a program that the render server runs once per operation of a job. The
// plug-in registry describes each adapter once (operation GetInfo) and publishes it as a
// job-type plug-in (AdapterPlugin). The description run is
//   <adapter> -o GetInfo -l <level>
// with the limit QS_ADP_GETINFO_TIMEOUT; exit code 0 with one block
//   <AdapterInfo><Name>..</Name><Version>..</Version><Description>..</Description>
//   [<Private>..</Private>]</AdapterInfo>
// on standard output describes the adapter; exit code -1 (255) offers it under its file
// name (without the last extension) for any version. Writing to standard error, or any
// other exit code, is a failure.
//
// The jobs of an adapter are AdapterJob objects (job record version 2010) whose
// application information (AdapterAppInfo) names the adapter and takes its time-outs from
// the QS_ADP_* limits.
#pragma once

#include <cstdint>
#include <string>

#include "datamodel/jobs/appinfo.h"
#include "datamodel/jobs/job.h"
#include "datamodel/plugins/pluginmanager.h"

class Launcher;

// One described adapter.
struct AdapterRecord {
  FARMCORE_DESCRIPTOR Descriptor;  // Module 0 in its module, Object its position
  std::wstring Path;               // the adapter's full path
};

// The most detailed level the global log writes (debug without a global log): the level
// of adapter output in the logs.
uint32_t gAdapterDetailLevel();
// Logs a text (an adapter's command line or output) line by line at the level.
void gLogAdapterLines(uint32_t level, const wchar_t* text);

// The exit-code rule of adapter runs: a run fails when its exit code is neither 0, -1 nor
// the operation's expected code, or when it exits 0 or -1 after writing to standard
// error. *failure receives the text to report (the standard-error text, else resource
// text 1020). The expected code other than 0 is never a failure.
bool CheckAdapterExitCode(Launcher& run, uint32_t expected, std::wstring* failure);

// Describes the adapter at path (see above). False, logged, when it is refused.
bool QueryAdapterInfo(const std::wstring& path, AdapterRecord& out);

// The one line of information names the executable (cut to a record text). Every job of
// an adapter holds one of these: it keeps the name alone, and makes the fixed-width line
// when asked for it.
class AdapterAppInfo : public nrAppInfo3 {
 public:
  explicit AdapterAppInfo(const wchar_t* executable);
  ~AdapterAppInfo() override;

  bool Valid() override { return true; }
  const wchar_t* AppDisplayName() override { return executable_.c_str(); }
  const wchar_t* AppDisplayNameShort() override { return executable_.c_str(); }
  void GetAppInfo(gList<tagFARMCORE_APPINFO, 0>& lines) override;
  uint32_t AppUpTimeout() override;
  uint32_t AppDownTimeout() override;
  uint32_t AppBusyTimeout() override;

 private:
  std::wstring executable_;
};

class AdapterJob : public nrCJob2010 {
 public:
  AdapterJob() = default;
  explicit AdapterJob(nrXml& xml) : nrCJob2010(xml) {}
  ~AdapterJob() override;

  // Keeps (or creates) the task table and replaces the application information with one
  // named after the job's plug-in (run again once the plug-in name is read).
  void InitPluginData() override;
};

class AdapterPlugin : public nrPlugin {
 public:
  explicit AdapterPlugin(const std::wstring& path) : path_(path) {}
  ~AdapterPlugin() override = default;

  nrCSrvPlug* CreateServerPlugHandler() override;
  nrCJobManager* JobManager(nrXml& job, NetworkManager* manager) override;
  nrCJobManager* JobManagerTakingDocument(nrXml& job, NetworkManager* manager) override;
  nrCJob* GeneralJob() override;

  const std::wstring& Path() const { return path_; }

  // The adapter job read from the document; null (logged) when it does not load. The render
  // server's job reception builds its job servers from it too.
  AdapterJob* LoadAdapterJob(nrXml& job);

 private:
  // The adapter job of the document, copied, or taken over when take is set.
  AdapterJob* LoadAdapterJob(nrXml& document, bool take);
  nrCJobManager* MakeJobManager(AdapterJob* job, NetworkManager* manager);

  std::wstring path_;
};
