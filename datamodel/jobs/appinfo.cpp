// Defaults of the application-information interfaces: a job type that knows nothing of
// its application.
#include "datamodel/jobs/appinfo.h"

namespace {
// Both display names return this one static array, so the pointer stays valid after the object is
// gone and must not be freed.
const wchar_t kUnknownApp[] = L"#$$??$$##";
}  // namespace

nrAppInfo::~nrAppInfo() = default;
bool nrAppInfo::Valid() { return false; }
const wchar_t* nrAppInfo::AppDisplayName() { return kUnknownApp; }
const wchar_t* nrAppInfo::AppDisplayNameShort() { return kUnknownApp; }
// Adds nothing and does not clear the list, so lines already in it stay.
void nrAppInfo::GetAppInfo(gList<tagFARMCORE_APPINFO, 0>&) {}
void nrAppInfo::GetAppData(nrAppDataCollection&) {}
void nrAppInfo::SetAppData(nrAppDataCollection&) {}
uint32_t nrAppInfo::AppUpTimeout() { return 1200000u; }
uint32_t nrAppInfo::AppDownTimeout() { return 30000u; }
// This is 1000 hours. It fits in 32 bits only as an unsigned value: a signed int32_t ends at 2 147
// 483 647.
uint32_t nrAppInfo::AppBusyTimeout() { return 3600000000u; }

nrAppInfo2::~nrAppInfo2() = default;
int nrAppInfo2::GetOutputCount(uint32_t) { return 0; }
bool nrAppInfo2::GetOutput(uint32_t, int, QSString::CStr&) { return false; }
void nrAppInfo2::GetAppData(nrAppDataCollection2&) {}
void nrAppInfo2::SetAppData(nrAppDataCollection2&) {}

nrAppInfo3::~nrAppInfo3() = default;
uint32_t nrAppInfo3::GuiFlags() { return 0; }
bool nrAppInfo3::EditJob(nrWindowHandle) { return false; }
bool nrAppInfo3::SubmitJob(nrWindowHandle) { return false; }
void nrAppInfo3::JobProperties(nrWindowHandle) {}
