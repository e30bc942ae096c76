// The gateway's vocabulary: the error every gateway operation throws, the message table
// (localizable entries "nr_ConduitServer:<name>" / "nr_ConduitUtil:<name>" with their English
// texts, registered when the program starts) and the text conversions between the manager's
// wide text and the UTF-8 of Conduit.
//
// Conversions: wide text is UTF-32 here, so characters beyond U+FFFF convert whole in both
// directions; malformed UTF-8 gives U+FFFD. Thread-safe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ConduitServerAPI.h"

namespace nrConduit {

// The failure of a gateway operation; what() is the UTF-8 text the Conduit client reads as
// the error of its call.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& text) : std::runtime_error(text) {}
  explicit Exception(const char* text) : std::runtime_error(text != nullptr ? text : "") {}
  // A wide text (the manager session's response); null gives the empty text.
  explicit Exception(const wchar_t* text);
};

std::string toUtf8(const wchar_t* text);
std::string toUtf8(const std::wstring& text);
std::wstring toWide(const char* text);
std::wstring toWide(const std::string& text);

// A job's name as its owner gave it, from the name the manager stores and lists: a name
// beyond ASCII is stored in its escaped ASCII-safe form ("UTF16_..."), decoded here; every
// document and listing of the gateway names a job through this one function.
std::wstring givenJobName(const wchar_t* stored);
std::string shownJobName(const wchar_t* stored);

// Append forms for the documents and listings of every job: the bytes of toUtf8 (of
// shownJobName) followed by Conduit::appendXmlEscaped with the given characters (nullptr:
// none), written straight behind out's text. A plain ASCII text, as nearly every listed
// field is, is copied over character by character without a text of its own.
void appendUtf8(std::string& out, const std::wstring& text, const char* escapes);
void appendShownJobName(std::string& out, const std::wstring& stored, const char* escapes);

// A UTF-8 text to the manager's log at the given level (LOG_ERROR, LOG_WARNING...).
void logToManager(uint32_t level, const std::string& text);

// printf-style formatting of a message of the table with UTF-8 arguments (%s, %d).
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// The message table. Each function answers the entry's current text.
namespace msg {
const char* ConfigFileNotFound();
const char* ConfigFileReadFailed();
const char* ConfigFileCreateFailed();
const char* NodeCreationRefused();
const char* NoChildNodeAllowed();
const char* AuthenticationFailed();
const char* NodeDeletionRefused();
const char* UnknownMetadata();
const char* NoMetadataForNode();
const char* SaveJobError();
const char* MetadataNotAcceptedForNode();
const char* NoZipAttachment();
const char* InitAPIFailed();
const char* ConnectionFailed();
const char* ConduitConnected();
const char* JobCreationFailed();
const char* ServerNotFound();
const char* PermissionDenied();
const char* OpenFileFailed();
const char* WriteFileFailed();
const char* XMLSyntaxError();
const char* SetXMLFailed();
const char* UnknownNodeType();
const char* InvalidNodeId();
const char* JobNameRequired();
const char* ChangeState();
const char* ChangeStateFailed();
const char* UnknownServerGroup();
const char* UnknownServer();
const char* UnknownJob();
const char* InvalidTaskNumber();
const char* ServerGroupAlreadyExists();
const char* ServerGroupNotFound();
const char* ChangeOnJobCompletionFailed();
const char* ChangeLogLevelFailed();
const char* ServerGroupExists();
const char* ControlPending();
// The gateway's own "Not implemented" (parent lookups, renames).
const char* NotImplemented();
}  // namespace msg

}  // namespace nrConduit
