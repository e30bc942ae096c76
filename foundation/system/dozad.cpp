// doZad: error codes of the library's interface objects and their texts (see dozad.h).
#include "foundation/system/dozad.h"

#include "foundation/core/wformat.h"
#include "foundation/system/resmgr.h"

// Raw codes become texts in two steps, joined by the derived class. TranslateError records the raw
// code in m_sysError and maps it through ErrorForCode, but leaves m_error alone, so its result
// must go to SetError before GetErrorText can report it. GetErrorText then looks m_error up
// through TextIdOfError and builds a numbered text when there is no id.
farmcore_error_t doZad::ErrorForCode(int code) {
  switch (code) {
    case 10013: return FC_ERR_ACCESS_DENIED;
    case 10036: return FC_ERR_IN_PROGRESS;
    case 10049: return FC_ERR_ADDRESS;
    case 10051:
    case 10065: return FC_ERR_UNREACHABLE;
    case 10060: return FC_ERR_TIMED_OUT;
    case 10061: return FC_ERR_REFUSED;
    case 10067: return FC_ERR_TOO_MANY_PROCESSES;
    case 10091: return FC_ERR_NET_NOT_READY;
    case 10092: return FC_ERR_VERSION;
    case 11001:
    case 11004: return FC_ERR_HOST_NOT_FOUND;
    case FC_SOCKET_TIMEOUT: return FC_ERR_TIMED_OUT;
    case FC_INTERNAL_CODE_1: return FC_ERR_INTERNAL_1;
    case FC_INTERNAL_CODE_2: return FC_ERR_INTERNAL_2;
    default: return FC_ERR_OTHER;
  }
}

// The ids do not follow the order of the enum (error 5 has 1008, error 6 has 1007), so they cannot
// be computed from the error. FC_ERR_UNREACHABLE, FC_ERR_XML and FC_ERR_OTHER reach the default.
int doZad::TextIdOfError(farmcore_error_t error) {
  switch (error) {
    case FC_ERR_NONE: return 1000;
    case FC_ERR_GENERAL: return 1003;
    case FC_ERR_INTERNAL_1: return 1004;
    case FC_ERR_INTERNAL_2: return 1005;
    case FC_ERR_INVALID_ARGUMENT: return 1006;
    case FC_ERR_CLIENT_5: return 1008;
    case FC_ERR_NET_NOT_READY: return 1007;
    case FC_ERR_NOT_SENT: return 1009;
    case FC_ERR_MANAGER_REFUSED: return 1010;
    case FC_ERR_HOST_NOT_FOUND: return 1011;
    case FC_ERR_VERSION: return 1012;
    case FC_ERR_IN_PROGRESS: return 1013;
    case FC_ERR_TOO_MANY_PROCESSES: return 1014;
    case FC_ERR_REFUSED: return 1015;
    case FC_ERR_ACCESS_DENIED: return 1016;
    case FC_ERR_TIMED_OUT: return 1017;
    case FC_ERR_ADDRESS: return 1018;
    case FC_ERR_CLIENT_20: return 1019;
    default: return 0;
  }
}

farmcore_error_t doZad::TranslateError(int code) {
  m_sysError = code;
  if (code == FC_SOCKET_TIMEOUT || code == FC_INTERNAL_CODE_1 || code == FC_INTERNAL_CODE_2) {
    m_sysError = 0;
  }
  return ErrorForCode(code);
}

const wchar_t* doZad::GetErrorText() {
  nrResourceMgr* res = nrLibraryTexts();
  // Tested before the error is looked at, so even FC_ERR_NONE gives this literal while no strings
  // are loaded.
  if (!res || !res->IsStarted()) return L"Unknown Error (Resources Not Loaded)";
  int id = TextIdOfError(m_error);
  if (id != 0) return res->GetString(id);
  m_text = fc::WFormat(L"#%d %s", static_cast<int>(m_error), res->GetString(1020));
  // Cutting after formatting keeps the "#17 " prefix whole and shortens only the resource string
  // behind it.
  if (m_text.size() > kErrorTextLimit) m_text.resize(kErrorTextLimit);
  return m_text.c_str();
}
