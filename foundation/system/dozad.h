// doZad: the root of the library's exported interface classes (XML documents and records,
// installation paths, manager and server objects, the manager interface for clients).
// It keeps the error of the object's last failed operation and turns it into a text from
// the resource strings (resmgr.h).
//
// Conventions for derived classes: an operation that fails returns false (or -1) and
// stores its error; a constructor that cannot build its object stores its error (18 for
// XML-backed objects) and throws the object's own address as doZad*. Socket failures
// arrive as Winsock-numbered codes and become library errors through TranslateError.
//
// Thread safety: an object's error belongs to whoever uses the object.
#pragma once

#include <cstdint>
#include <string>

// The library's error codes; the comment names the resource string of each text.
enum farmcore_error_t : int32_t {
  FC_ERR_NONE = 0,                 // 1000
  FC_ERR_GENERAL = 1,              // 1003
  FC_ERR_INTERNAL_1 = 2,           // 1004, internal code 0xFFAA0001
  FC_ERR_INTERNAL_2 = 3,           // 1005, internal code 0xFFAA0002
  FC_ERR_INVALID_ARGUMENT = 4,     // 1006, set by the client API
  FC_ERR_CLIENT_5 = 5,             // 1008, set by the client API
  FC_ERR_NET_NOT_READY = 6,        // 1007, socket error 10091
  FC_ERR_NOT_SENT = 7,             // 1009, the command or its data did not go out in full
  FC_ERR_MANAGER_REFUSED = 8,      // 1010, the manager refused the request
  FC_ERR_HOST_NOT_FOUND = 9,       // 1011, socket errors 11001 and 11004
  FC_ERR_VERSION = 10,             // 1012, socket error 10092
  FC_ERR_IN_PROGRESS = 11,         // 1013, socket error 10036
  FC_ERR_TOO_MANY_PROCESSES = 12,  // 1014, socket error 10067
  FC_ERR_REFUSED = 13,             // 1015, socket error 10061
  FC_ERR_ACCESS_DENIED = 14,       // 1016, socket error 10013
  FC_ERR_TIMED_OUT = 15,           // 1017, socket error 10060 and the time-out code
  FC_ERR_ADDRESS = 16,             // 1018, socket error 10049
  FC_ERR_UNREACHABLE = 17,         // "#17", socket errors 10051 and 10065
  FC_ERR_XML = 18,                 // "#18", an XML-backed object could not be built
  FC_ERR_CLIENT_20 = 20,           // 1019, set by the client API
  FC_ERR_OTHER = 21,               // "#21", any other code
};

// The socket layer's own codes (thrown as int beside the Winsock numbers).
constexpr int32_t FC_SOCKET_TIMEOUT = static_cast<int32_t>(0xFFAA0000u);
constexpr int32_t FC_INTERNAL_CODE_1 = static_cast<int32_t>(0xFFAA0001u);
constexpr int32_t FC_INTERNAL_CODE_2 = static_cast<int32_t>(0xFFAA0002u);

class doZad {
 public:
  doZad() = default;
  virtual ~doZad() = default;
  doZad(const doZad&) = default;
  doZad& operator=(const doZad&) = default;

  farmcore_error_t GetError() const { return m_error; }
  int GetGError() const { return m_sysError; }
  // The text of the error: "Unknown Error (Resources Not Loaded)" while no resource
  // strings are loaded; the resource string of the error's text id; otherwise
  // "#<error> " followed by resource string 1020, in this object's buffer. Valid until the
  // next call on this object or until the resource strings are unloaded.
  const wchar_t* GetErrorText();

  // The library error for a code (table in dozad.cpp) without touching any object.
  static farmcore_error_t ErrorForCode(int code);
  // The resource string id of an error's text; 0 when it has none.
  static int TextIdOfError(farmcore_error_t error);

 protected:
  // Keeps code as the system error and returns the library's error for it; the internal
  // codes (time-out, 0xFFAA0001, 0xFFAA0002) set the system error back to 0. Derived
  // classes store the result with SetError.
  farmcore_error_t TranslateError(int code);
  void SetError(farmcore_error_t error) { m_error = error; }
  void SetGError(int code) { m_sysError = code; }

 private:
  // GetErrorText's numbered text, cut to kErrorTextLimit characters; made only when asked
  // for (every document and socket is an error object, and most never are).
  static constexpr size_t kErrorTextLimit = 63;
  std::wstring m_text;
  int m_sysError = 0;
  farmcore_error_t m_error = FC_ERR_NONE;
};
