// The job answer's byte form.
#include "renderserver/core/jobresponse.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "foundation/core/textcodec.h"
#include "transport/bytes.h"
#include "transport/packetdata.h"

void tag_NEWJOBRESPONSE::SetReason(const wchar_t* text) {
  if (text == nullptr) text = L"";
  size_t n = std::wcslen(text);
  // One element is kept for the terminator; whatever an earlier, longer reason left beyond it is
  // not cleared.
  if (n > kJobResponseReasonChars - 1) n = kJobResponseReasonChars - 1;
  std::wmemcpy(Reason, text, n);
  Reason[n] = L'\0';
}

void gWriteJobResponse(const tag_NEWJOBRESPONSE& answer, uint8_t out[kJobResponseBytes]) {
  // The zero fill supplies the reason's terminator and padding, since the copy below writes only
  // the text bytes.
  std::memset(out, 0, kJobResponseBytes);
  fcbytes::PutLE32(out, static_cast<uint32_t>(answer.Flags));
  fcbytes::PutLE32(out + 4, static_cast<uint32_t>(answer.Reserved));
  // The limit counts UTF-8 bytes: 200 two-byte letters make 400 bytes and are cut to 254, as a
  // 255th would split a letter.
  const std::string reason = gCutUtf8(fc::WideToUtf8(answer.Reason), kJobResponseReasonChars - 1);
  std::memcpy(out + 8, reason.data(), reason.size());
}

void gReadJobResponse(const uint8_t in[kJobResponseBytes], tag_NEWJOBRESPONSE& answer) {
  answer.Flags = static_cast<int32_t>(fcbytes::GetLE32(in));
  answer.Reserved = static_cast<int32_t>(fcbytes::GetLE32(in + 4));
  const char* text = reinterpret_cast<const char*>(in + 8);
  const size_t n = strnlen(text, kJobResponseReasonChars);
  // A field of 256 ASCII bytes without a zero loses its last character in SetReason.
  answer.SetReason(fc::Utf8ToWide(std::string(text, n)).c_str());
}
