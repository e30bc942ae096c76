// CoUUID: UUIDs as text in the 36-character form 8-4-4-4-12 of hexadecimal digits.
// Both functions are safe from any thread and never throw.
#pragma once

#include <string>

namespace Conduit {
namespace CoUUID {

// A new random UUID in lower case; false with an error text when none can be made.
bool generate(std::string& uuid, std::string& error);
// True when text parses as a UUID in the 36-character form (either letter case).
bool validate(const std::string& text);

}  // namespace CoUUID
}  // namespace Conduit
