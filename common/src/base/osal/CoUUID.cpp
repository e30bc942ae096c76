// CoUUID: making and checking UUIDs in their 36-character text form.
#include "osal/CoUUID.h"

#include <uuid/uuid.h>

namespace Conduit {
namespace CoUUID {

bool generate(std::string& uuid, std::string& error) {
  // libuuid draws from the kernel's random source; there is no hardware-address form and
  // no "locally unique" result to report here.
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  if (text[0] == '\0') {
    error = "Could not convert UUID to string";
    return false;
  }
  uuid = text;
  return true;
}

bool validate(const std::string& text) {
  if (text.size() != 36) return false;
  uuid_t id;
  return uuid_parse(text.c_str(), id) == 0;
}

}  // namespace CoUUID
}  // namespace Conduit
