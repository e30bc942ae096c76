// Base64Encode: the mail sender's base64 encoder (standard alphabet, "=" padding), with an
// optional line mode that breaks the output into lines of 40 characters for a mail body.
#pragma once

#include <cstddef>
#include <string>

// Encodes n bytes of data into out and returns 1. With lineMode 1 a CR LF pair follows
// every 40 output characters (also after the last group when it ends a line). out is
// ended by a zero byte; *outLength (when given) receives the number of characters before
// it, line ends included. out must hold Base64EncodedSize(n, lineMode) bytes.
int Base64Encode(const void* data, int n, unsigned char* out, int* outLength, int lineMode);

// The bytes Base64Encode writes for n input bytes, the terminating zero included.
size_t Base64EncodedSize(int n, int lineMode);

// The base64 text of bytes (line mode as above).
std::string Base64Text(const std::string& bytes, int lineMode);
