// Reading a CGI request into the web monitor's request variables.
//
// The variables are an ordered map of byte strings, ordered byte-wise by name: that is the
// order in which the frame dispatches them, so the upper-case opcode names come before the
// lower-case form fields. A repeated name keeps every value joined by ":" (an earlier empty
// value is replaced). Names are taken as they stand; values are %XX-decoded, where only "%"
// followed by two hexadecimal digits decodes and a decoded NUL ends the value. "+" becomes a
// blank in the whole query before it is split at "&" and ";".
//
// getcgivars reads the method, query string and, for a POST, the form body of at most
// kMaxBody bytes. A request it cannot read leaves the plain-text answer in failure (its
// HTTP status, the header and the message: 405 for another method, 415 for another body
// type, 411 without a length, 413 over the limit, 400 for a short body) and returns false;
// the caller writes it and exits with 1.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace webmon {

using RequestVariables = std::map<std::string, std::string>;
using EnvLookup = std::function<const char*(const char*)>;

constexpr long kMaxBody = 1024 * 1024;

std::string decodeUrlEscapes(const std::string& text);
// Adds one "name=value" piece (value decoded); a piece without "=" adds nothing.
void addRequestPiece(RequestVariables& vars, const std::string& piece);
void readArgvVariables(RequestVariables& vars, int argc, char** argv);
bool getcgivars(RequestVariables& vars, const EnvLookup& env, std::FILE* in, std::string& failure);

}  // namespace webmon
