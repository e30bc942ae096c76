// Job handle lookup and the dependency-list document.
#include "datamodel/jobs/joblists.h"

#include <cwchar>

int nrCJobHCollection::FindJob(uint32_t handle) {
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    if ((*this)[i] == handle) return i;
  }
  return -1;
}

bool nrCJobDependency::Save() {
  // Gives an empty document its basic content before the root is looked up.
  if (NoChildren()) CreateBasic();
  TiXmlNode* root = ResetPath(L"/DependJobs");
  if (root == nullptr) return false;
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    if (AddValue(root, L"Handle", (*this)[i]) == nullptr) return false;
  }
  return true;
}

bool nrCJobDependency::Load() {
  // Emptied before the root is looked for, so a document without DependJobs leaves no old handles
  // behind.
  Reset();
  TiXmlNode* root = FindElement(L"DependJobs", nullptr);
  if (root == nullptr) return true;
  for (TiXmlNode* node = GetFirstChild(root); node != nullptr; node = GetNextSibling(node)) {
    // Comments and other nodes that are not elements are skipped, as are elements with another
    // name.
    if (!IsElement(node)) continue;
    const wchar_t* name = GetNodeValue(node);
    if (name == nullptr || std::wcscmp(name, L"Handle") != 0) continue;
    const wchar_t* text = GetElementText(node);
    // A Handle element without text is parsed as an empty string and still adds one entry.
    CStrParse value(text != nullptr ? text : L"");
    value.LTrim();
    const uint32_t handle = value;
    Add(&handle, 1);
  }
  return true;
}
