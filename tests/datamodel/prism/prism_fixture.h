// Shared set-up of the Prism job-type tests: the test display strings are registered once
// per test program (the registration is process-wide), from fixtures/lan/ENG.
#pragma once

#include <memory>
#include <string>

#include "datamodel/prism/prismjob.h"
#include "foundation/system/syspath.h"

namespace prism_test {

// The folder of the test fixtures, ending in "/".
std::string FixtureDir();
// A minimal job with a name and a plug-in name, so the job description can be written.
void NameJob(prismJob& job);
// The printed DPrismData subtree of a saved job ("" when it has none).
std::wstring DPrismText(prismJob& job);
// The whole printed document.
std::wstring DocumentText(prismJob& job);
// An installation rooted at root (language "ENG"), for registering display strings.
std::unique_ptr<nrSystemPath> MakePaths(const std::wstring& root);
// The contents of a fixture file.
std::string ReadFixture(const std::string& name);

}  // namespace prism_test
