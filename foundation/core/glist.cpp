// The release step of the owning resource-string list.
#include "foundation/core/glist.h"

void DeleteResourceStrings(tag_NRRES_STRINGS* entries, int first, int end) {
  if (entries == nullptr) return;
  for (int i = first; i < end; ++i) {
    delete[] entries[i].text;
    entries[i].text = nullptr;
  }
}
