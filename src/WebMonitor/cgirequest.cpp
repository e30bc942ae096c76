// CGI request variables (cgirequest.h).
#include "src/WebMonitor/cgirequest.h"

#include <strings.h>

#include <cstdlib>

namespace webmon {

namespace {

// Turns a CGI request into the map of request variables. getcgivars picks the raw text by request
// method, from the query string or the POST body, turns "+" into blanks and cuts it into pieces;
// addRequestPiece splits a piece at "=" and decodes the value, and store merges it with an earlier
// value of that name. Command line arguments enter through the same addRequestPiece but skip the
// "+" step.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void store(RequestVariables& vars, const std::string& name, const std::string& value) {
  auto it = vars.find(name);
  // "a=1" then "a=2" gives "1:2", and "a=" then "a=2" gives "2". The order matters: "a=1" then
  // "a=" gives "1:".
  if (it != vars.end() && !it->second.empty()) {
    it->second += ":" + value;
  } else {
    vars[name] = value;
  }
}

// The plain-text answer to a request that cannot be read: its HTTP status (the web server
// sends it in place of 200), the header and the message.
std::string refusal(const char* status, const std::string& message) {
  return std::string("Status: ") + status + "\nContent-Type: text/plain\n\n" + message;
}

}  // namespace

std::string decodeUrlEscapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text, so a trailing "%4" is kept as it stands, as is "%zz".
    if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      c = static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    }
    // Tested after decoding, so "abc%00def" yields "abc"; a raw NUL byte ends the value too.
    if (c == '\0') break;
    out += c;
  }
  return out;
}

void addRequestPiece(RequestVariables& vars, const std::string& piece) {
  const size_t eq = piece.find('=');
  if (eq == std::string::npos) return;
  // Split at the first "=", so "a=b=c" stores "b=c" under "a".
  store(vars, piece.substr(0, eq), decodeUrlEscapes(piece.substr(eq + 1)));
}

void readArgvVariables(RequestVariables& vars, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) addRequestPiece(vars, argv[i]);
  }
}

bool getcgivars(RequestVariables& vars, const EnvLookup& env, std::FILE* in, std::string& failure) {
  const char* method = env("REQUEST_METHOD");
  // Without REQUEST_METHOD there is no CGI request to read; that is a success that leaves vars as
  // they were.
  if (method == nullptr) return true;
  const std::string m = method;
  std::string input;
  if (m == "GET" || m == "HEAD") {
    const char* query = env("QUERY_STRING");
    if (query != nullptr) input = query;
  } else if (m == "POST") {
    const char* type = env("CONTENT_TYPE");
    if (type == nullptr || strcasecmp(type, "application/x-www-form-urlencoded") != 0) {
      failure = refusal("415 Unsupported Media Type", "getcgivars(): Unsupported Content-Type.\n");
      return false;
    }
    const char* lengthText = env("CONTENT_LENGTH");
    char* end = nullptr;
    const long length = lengthText == nullptr ? 0 : std::strtol(lengthText, &end, 10);
    // end stays null only when the header is missing, where length is already 0. Text after the
    // digits, as in "12x", is refused here; a number too large for a long becomes LONG_MAX and
    // falls to the limit below.
    if (length <= 0 || (end != nullptr && *end != '\0')) {
      failure = refusal("411 Length Required", "getcgivars(): No Content-Length was sent with the POST request.\n");
      return false;
    }
    if (length > kMaxBody) {
      // A body this large is no form of ours; refusing it keeps memory bounded.
      failure = refusal("413 Content Too Large", "getcgivars(): The request body of " + std::to_string(length) +
                                                     " bytes is over the limit of " + std::to_string(kMaxBody) +
                                                     " bytes.\n");
      return false;
    }
    input.resize(static_cast<size_t>(length));
    if (std::fread(input.data(), 1, input.size(), in) != input.size()) {
      failure = refusal("400 Bad Request", "getcgivars(): Couldn't read CGI input from STDIN.\n");
      return false;
    }
  } else {
    failure = refusal("405 Method Not Allowed\nAllow: GET, HEAD, POST", "getcgivars(): Unsupported REQUEST_METHOD.\n");
    return false;
  }
  // Must run before the values are decoded, so that an escaped plus survives: "a+b%2Bc" becomes "a
  // b+c".
  for (char& c : input) {
    if (c == '+') c = ' ';
  }
  size_t pos = 0;
  // The last piece sets pos to one past the size, which ends the loop. Empty pieces, as in
  // "a=1&&b=2", are skipped, and an empty input passes through once without adding anything.
  while (pos <= input.size()) {
    size_t end = input.find_first_of("&;", pos);
    if (end == std::string::npos) end = input.size();
    if (end > pos) addRequestPiece(vars, input.substr(pos, end - pos));
    pos = end + 1;
  }
  return true;
}

}  // namespace webmon
