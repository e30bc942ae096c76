// The submitter's texts: the message table indexed by message code, and the usage text.
//
// Every message is a printf format whose arguments are narrow: "%s" takes UTF-8 text, "%c"
// one character, "%d"/"%u" 32-bit numbers. Message(code) returns "" for a code the table
// does not hold. Usage() is the whole usage text as printed (a "%" in it is one percent sign).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "joblimits/joblimits.h"

namespace tasksubmit {

enum MessageCode : int {
  kMsgMissingValue = 3,
  kMsgOptionFileNotOpened = 4,
  kMsgUsingOptionFile = 5,
  kMsgParseDone = 6,
  kMsgParseUnknown = 7,
  kMsgInvalidJobName = 50,
  kMsgUnrecognizedOption = 51,
  kMsgMissingExecutable = 52,
  kMsgCallingAttached = 55,
  kMsgCalling = 56,
  kMsgWorkingFolder = 57,
  kMsgTaskFileNotOpened = 59,
  kMsgTaskNameIndex = 60,
  kMsgTaskColumns = 61,
  kMsgTaskCount = 62,
  kMsgNoTask = 63,
  kMsgTaskNameInvalid = 64,
  kMsgTaskNameEmpty = 65,
  kMsgMonitoring = 66,
  kMsgProgress = 67,
  kMsgCancelling = 68,
  kMsgCancelled = 69,
  kMsgCancelFailed = 70,
  kMsgParamFileNotOpened = 71,
  kMsgParamColumns = 72,
  kMsgParamCount = 73,
  kMsgAttachNotFound = 74,
  kMsgAttachNotWritten = 76,
  kMsgEndedPrematurely = 85,
  // Refusals of values that the command-job adapter cannot read (it takes 1 to 255
  // characters between the braces of a task row, a parameter name and a value).
  kMsgTaskRowTooLong = 86,
  kMsgParamEmpty = 87,
  kMsgParamTooLong = 88,
  // Following a job's progress failed: the job is left as it is.
  kMsgFollowLost = 89,
  // -perServer found no server to submit to.
  kMsgNoJobCreated = 90,
  // The followed job left the queue for the archive: the follow ends there.
  kMsgJobArchived = 91,
  // Limits of the manager: a count of tasks above what it takes in one job, and a description
  // longer than its job record holds, are refused before anything is built; a task list with
  // more rows than that, or whose rows make a larger job document than the manager reads, is
  // refused before anything is sent.
  kMsgTooManyTasks = 92,
  kMsgDescriptionTooLong = 93,
  // Where a job could not be created: the gateway address and port that were tried.
  kMsgTriedGateway = 94,
  kMsgTriedDiscovery = 95,
  // While following: a task's error as the manager logged it, and the end of a follow of a
  // job that can no longer progress (with its reason).
  kMsgTaskError = 96,
  kMsgCannotProgress = 97,
  kMsgEveryTaskFailed = 98,
  kMsgEveryServerFailed = 99,
  // A cancel the gateway refused for queue control; the follow waiting through a manager
  // outage and going on after it; a half-made job that could not be removed.
  kMsgControlHeld = 100,
  kMsgFollowWaits = 101,
  kMsgFollowResumed = 102,
  kMsgLeftBehind = 103,
  kMsgTooManyTaskRows = 104,
  kMsgTaskRowsTooLarge = 105,
};

// The most tasks of one job (the same for the manager and its gateway), and the longest job
// description (in characters) its job record holds.
constexpr int32_t kMaxJobTasks = static_cast<int32_t>(joblimits::kMaxJobTasks);
constexpr size_t kMaxDescriptionChars = 255;

const char* Message(int code);
const std::string& Usage();
// The options that ask for the usage with exit code 0 ("--help", "-h"); "-?" keeps its own
// exit code.
bool IsHelpOption(const std::string& token);

}  // namespace tasksubmit
