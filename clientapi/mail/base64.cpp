// The base64 encoder of the mail sender.
#include "clientapi/mail/base64.h"

#include <cstdint>

namespace {

// Turns bytes into base64 text, three input bytes to four characters. Base64Text allocates by
// Base64EncodedSize, then Base64Encode fills that buffer, so the size formula and the encoder's
// line breaks must change together.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineChars = 40;

}  // namespace

size_t Base64EncodedSize(int n, int lineMode) {
  if (n < 0) n = 0;
  // Rounds up to whole groups: 31 bytes give 11 groups, 44 characters, and in line mode one CR LF
  // and the zero make 47.
  const size_t chars = (static_cast<size_t>(n) + 2) / 3 * 4;
  const size_t lineEnds = lineMode == 1 ? chars / kLineChars * 2 : 0;
  return chars + lineEnds + 1;
}

int Base64Encode(const void* data, int n, unsigned char* out, int* outLength, int lineMode) {
  const auto* in = static_cast<const unsigned char*>(data);
  size_t written = 0;
  int onLine = 0;
  auto put = [&](char c) {
    out[written++] = static_cast<unsigned char>(c);
    // The count moves only in line mode; 40 is a multiple of 4, so a break never splits a group.
    if (lineMode == 1 && ++onLine == kLineChars) {
      out[written++] = '\r';
      out[written++] = '\n';
      onLine = 0;
    }
  };
  for (int i = 0; in != nullptr && i < n; i += 3) {
    const int left = n - i;
    // Bytes past the end are not read but count as zero bits: a lone "M" gives "TQ==".
    const uint32_t group = (static_cast<uint32_t>(in[i]) << 16) |
                           (left > 1 ? static_cast<uint32_t>(in[i + 1]) << 8 : 0u) |
                           (left > 2 ? static_cast<uint32_t>(in[i + 2]) : 0u);
    put(kAlphabet[(group >> 18) & 0x3F]);
    put(kAlphabet[(group >> 12) & 0x3F]);
    put(left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    put(left > 2 ? kAlphabet[group & 0x3F] : '=');
  }
  out[written] = 0;
  if (outLength != nullptr) *outLength = static_cast<int>(written);
  return 1;
}

std::string Base64Text(const std::string& bytes, int lineMode) {
  std::string out(Base64EncodedSize(static_cast<int>(bytes.size()), lineMode), '\0');
  int length = 0;
  Base64Encode(bytes.data(), static_cast<int>(bytes.size()), reinterpret_cast<unsigned char*>(out.data()), &length,
               lineMode);
  // Cuts off the terminating zero, which length leaves out.
  out.resize(static_cast<size_t>(length));
  return out;
}
