// The replies of changes that could not be stored. A command that changes a job, a
// server, the server groups or the settings answers success only once the change is on
// disk; when writing fails, what it changed is kept as it was and the command fails with
// one of these texts.
#pragma once

// The failure of a job change whose job file could not be written, where the handlers
// note a failure by its resource text id.
inline constexpr int kJobNotStored = -1;
inline constexpr wchar_t kJobNotStoredText[] = L"The job file could not be written.";
inline constexpr wchar_t kConfigNotStoredText[] = L"The configuration could not be written.";
inline constexpr wchar_t kServerNotStoredText[] = L"The render server's record could not be written.";
inline constexpr wchar_t kJobLogNotStoredText[] = L"The job log could not be written.";
inline constexpr wchar_t kTaskNamesNotStoredText[] = L"The job's task names could not be written.";
inline constexpr wchar_t kGroupsNotStoredText[] = L"The server groups could not be written.";
