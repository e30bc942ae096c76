// The gateway's vocabulary: its exception, the message table and the text conversions.
#include "src/conduit/source/gatewaytext.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "datamodel/jobs/jobrecord.h"
#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "xml/XmlEntities.h"

namespace nrConduit {

// Moves text between the manager's wide strings and the UTF-8 of the gateway's documents, and
// holds the messages that the gateway reports. The append functions first try to copy plain ASCII
// straight into the output and otherwise convert the whole text and then escape it. Job names go
// through givenJobName when they may be stored in escaped form. Each localized message lives in a
// static entry inside its own function, and an initializer at the end calls those functions once
// at program start. Messages with placeholders are patterns for format.
Exception::Exception(const wchar_t* text) : std::runtime_error(fc::WideToUtf8(text)) {}

std::string toUtf8(const wchar_t* text) { return fc::WideToUtf8(text); }
std::string toUtf8(const std::wstring& text) { return fc::WideToUtf8(text); }
// Null is replaced before the conversion, so it gives the same result as an empty text.
std::wstring toWide(const char* text) { return fc::Utf8ToWide(text != nullptr ? text : ""); }
std::wstring toWide(const std::string& text) { return fc::Utf8ToWide(text); }

std::wstring givenJobName(const wchar_t* stored) {
  std::wstring decoded;
  // Decoding is tried only for a name that JobNameNeedsEscape reports. When DecodeJobName refuses
  // it, the stored name is returned unchanged, so a caller gets a name to show and not an error.
  if (stored != nullptr && JobNameNeedsEscape(stored) && DecodeJobName(stored, decoded)) return decoded;
  return stored != nullptr ? stored : L"";
}

std::string shownJobName(const wchar_t* stored) { return toUtf8(givenJobName(stored)); }

namespace {

// Appends text when each of its characters is ASCII (NUL excepted), escaping those of
// escapes; false, with out unchanged, otherwise.
bool appendAscii(std::string& out, const std::wstring& text, const char* escapes) {
  // The whole text is checked before out is touched. That keeps the promise that false leaves out
  // unchanged, on which the fallback in appendUtf8 relies.
  bool escaped = false;
  for (const wchar_t c : text) {
    // The test for c <= 0 also catches negative values where wchar_t is signed; they would
    // otherwise pass as below 0x80.
    if (c <= 0 || c >= 0x80) return false;
    // This only chooses the path: a character found here but absent from escapes costs the slower
    // route, and appendXmlEscaped still decides what is written. A caller that wants a character
    // beyond these five escaped needs it added here, or the direct copy below writes it raw.
    if (escapes != nullptr && (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'')) escaped = true;
  }
  const size_t at = out.size();
  if (!escaped) {
    out.resize(at + text.size());
    // The pointer is taken after the resize, which may move the buffer. The old length is kept as
    // an index for the same reason.
    char* to = out.data() + at;
    for (const wchar_t c : text) *to++ = static_cast<char>(c);
    return true;
  }
  // Each character was checked to be below 0x80, so narrowing loses nothing.
  std::string narrow(text.begin(), text.end());
  Conduit::appendXmlEscaped(out, narrow, escapes);
  return true;
}

void appendEscaped(std::string& out, const std::string& text, const char* escapes) {
  if (escapes == nullptr) {
    out += text;
  } else {
    Conduit::appendXmlEscaped(out, text, escapes);
  }
}

}  // namespace

void appendUtf8(std::string& out, const std::wstring& text, const char* escapes) {
  // Nothing was appended when appendAscii answers false, so the full conversion can write the text
  // without doubling a part of it.
  if (!appendAscii(out, text, escapes)) appendEscaped(out, toUtf8(text), escapes);
}

void appendShownJobName(std::string& out, const std::wstring& stored, const char* escapes) {
  // A stored name of plain ASCII needs no decoding when the manager would not have escaped it.
  if (!JobNameNeedsEscape(stored.c_str()) && appendAscii(out, stored, escapes)) return;
  // A name that needs decoding comes here even when it is pure ASCII, because a direct copy would
  // show the stored "UTF16_..." form instead of the owner's name.
  appendEscaped(out, shownJobName(stored.c_str()), escapes);
}

void logToManager(uint32_t level, const std::string& text) {
  // The temporary wide text lives until the end of this statement, so the pointer is valid for the
  // length of the call only.
  nrSysLogBase::GlobalLogText(level, toWide(text).c_str());
}

// The pattern may be a localized text, and the arguments are read as its placeholders say. A
// translation must therefore keep the number, order and types of the English ones.
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // pass that writes.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, pattern, copy);
  va_end(copy);
  std::string out;
  // An empty result (0) and a formatting error (negative) both give an empty string.
  if (n > 0) {
    // vsnprintf does not count the terminator: "Unknown job: '%s'" with "17" measures 17
    // characters and needs a buffer of 18, of which 17 are kept.
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), pattern, args);
    out.assign(buffer.data(), static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

namespace msg {
namespace {
using Text = ConduitServerAPI::LocalizedString;
}  // namespace

// Each entry is a function-local static; the table below makes them all exist from the
// start of the program, so the locale registry knows every key before the daemon runs.
#define NR_MESSAGE(FN, KEY, ENGLISH)    \
  const char* FN() {                    \
    static const Text entry(KEY, ENGLISH); \
    return entry.text();                \
  }

// The key is a string of its own and need not match the function name: ControlPending uses
// "controlPendingStr". Renaming a function leaves its key alone, while changing a key makes it a
// different entry for the registry.
NR_MESSAGE(ConfigFileNotFound, "nr_ConduitServer:ConfigFileNotFound", "Config file sample not found: %s")
NR_MESSAGE(ConfigFileReadFailed, "nr_ConduitServer:ConfigFileReadFailed", "Error reading config file sample: %s")
NR_MESSAGE(ConfigFileCreateFailed, "nr_ConduitServer:ConfigFileCreateFailed", "Cannot create config file: %s")
NR_MESSAGE(NodeCreationRefused, "nr_ConduitServer:NodeCreationRefused", "Only 'JOB' nodes can be created")
NR_MESSAGE(NoChildNodeAllowed, "nr_ConduitServer:NoChildNodeAllowed", "Parent does not accept new child nodes")
NR_MESSAGE(AuthenticationFailed, "nr_ConduitServer:AuthenticationFailed", "Authentication failed")
NR_MESSAGE(NodeDeletionRefused, "nr_ConduitServer:NodeDeletionRefused", "This node cannot be destroyed")
NR_MESSAGE(UnknownMetadata, "nr_ConduitServer:UnknownMetadata", "Unknown metadata stream")
NR_MESSAGE(NoMetadataForNode, "nr_ConduitServer:NoMetadataForNode", "Node does not have metadata")
NR_MESSAGE(SaveJobError, "nr_ConduitServer:SaveJobError", "Unable to save job")
NR_MESSAGE(MetadataNotAcceptedForNode, "nr_ConduitServer:MetadataNotAcceptedForNode", "Node does not accept metadata")
NR_MESSAGE(NoZipAttachment, "nr_ConduitServer:NoZipAttachment", "Job node does not have a zip attachment")
NR_MESSAGE(InitAPIFailed, "nr_ConduitServer:InitAPIFailed", "Unable to initialize the Quillstone API")
NR_MESSAGE(ConnectionFailed, "nr_ConduitServer:ConnectionFailed",
           "Unable to make a client connection to the local manager")
NR_MESSAGE(ConduitConnected, "nr_ConduitServer:ConduitConnected", "Conduit interface connected to the local manager")
NR_MESSAGE(JobCreationFailed, "nr_ConduitServer:JobCreationFailed", "Unable to create job: %s")
NR_MESSAGE(ServerNotFound, "nr_ConduitServer:ServerNotFound", "Server not found")
NR_MESSAGE(PermissionDenied, "nr_ConduitServer:PermissionDenied", "Permission denied")
NR_MESSAGE(OpenFileFailed, "nr_ConduitUtil:OpenFileFailedStr", "Unable to open file '%s': %s")
NR_MESSAGE(WriteFileFailed, "nr_ConduitUtil:WriteFileFailedStr", "Unable to write file '%s': %s")
NR_MESSAGE(XMLSyntaxError, "nr_ConduitUtil:XMLSyntaxErrorStr", "XML syntax error")
NR_MESSAGE(SetXMLFailed, "nr_ConduitUtil:SetXMLFailedStr", "Unable to set XML metadata")
NR_MESSAGE(UnknownNodeType, "nr_ConduitUtil:UnknownNodeTypeStr", "Unknown node type")
NR_MESSAGE(InvalidNodeId, "nr_ConduitUtil:InvalidNodeIdStr", "Invalid node ID")
NR_MESSAGE(JobNameRequired, "nr_ConduitUtil:JobNameRequiredStr", "Jobs must have a name")
NR_MESSAGE(ChangeState, "nr_ConduitUtil:ChangeStateStr", "Changing job state from %d to %s")
NR_MESSAGE(ChangeStateFailed, "nr_ConduitUtil:ChangeStateFailedStr", "Unknown job state: %d. Can't change state")
NR_MESSAGE(UnknownServerGroup, "nr_ConduitUtil:UnknownServerGroupStr", "Unknown server group")
NR_MESSAGE(UnknownServer, "nr_ConduitUtil:UnknownServerStr", "Unknown server: '%s'")
NR_MESSAGE(UnknownJob, "nr_ConduitUtil:UnknownJobStr", "Unknown job: '%s'")
NR_MESSAGE(InvalidTaskNumber, "nr_ConduitUtil:InvalidTaskNumberStr", "Invalid number of tasks")
NR_MESSAGE(ServerGroupAlreadyExists, "nr_ConduitUtil:ServerGroupAlreadayExistStr", "Server group %s already exists")
NR_MESSAGE(ServerGroupNotFound, "nr_ConduitUtil:ServerGroupNotFoundStr", "Server Group not found")
NR_MESSAGE(ChangeOnJobCompletionFailed, "nr_ConduitUtil:ChangeOnJobCompletionFailedStr",
           "Unknown job completion operation: %s. Can't change")
NR_MESSAGE(ChangeLogLevelFailed, "nr_ConduitUtil:ChangeLogLevelFailedStr",
           "Unknown log level: %s. Can't change log level")
NR_MESSAGE(ServerGroupExists, "nr_ConduitServer:ServerGroupExistStr", "Server Group %s already exists")
NR_MESSAGE(ControlPending, "nr_ConduitServer:controlPendingStr",
           "Control pending. Requesting control, please try again in a minute")

#undef NR_MESSAGE

const char* NotImplemented() { return "Not implemented"; }

namespace {
// Registers every entry when the program starts.
const bool registered = [] {
  // A new message has to be added to this list by hand. One left out still works, but its entry is
  // made only at the first call, later than the registry expects. NotImplemented is absent because
  // it returns a plain literal and has no entry.
  for (auto fn : {ConfigFileNotFound, ConfigFileReadFailed, ConfigFileCreateFailed, NodeCreationRefused,
                  NoChildNodeAllowed, AuthenticationFailed, NodeDeletionRefused, UnknownMetadata, NoMetadataForNode,
                  SaveJobError, MetadataNotAcceptedForNode, NoZipAttachment, InitAPIFailed, ConnectionFailed,
                  ConduitConnected, JobCreationFailed, ServerNotFound, PermissionDenied, OpenFileFailed,
                  WriteFileFailed, XMLSyntaxError, SetXMLFailed, UnknownNodeType, InvalidNodeId, JobNameRequired,
                  ChangeState, ChangeStateFailed, UnknownServerGroup, UnknownServer, UnknownJob, InvalidTaskNumber,
                  ServerGroupAlreadyExists, ServerGroupNotFound, ChangeOnJobCompletionFailed, ChangeLogLevelFailed,
                  ServerGroupExists, ControlPending}) {
    // The returned text is not used; the call is made because it constructs the function's static
    // entry.
    fn();
  }
  // The value carries no information. It gives the constant an initializer, which is what runs the
  // loop.
  return true;
}();
}  // namespace

}  // namespace msg
}  // namespace nrConduit
