// The update types of the manager's client notifications.
//
// An update notification (packet code GPacketCode::Update, transport/packet.h) carries 68
// data bytes: the update type (32-bit, big-endian), then the update text in UTF-8 in 64 bytes
// ending with a zero. The manager writes the types (manager/clients.h), the client library
// reads them (clientapi/listener.cpp, clientapi/monitor.cpp); both use these names.
//
// Job text is the job's handle in decimal; server text the server's handle as 16 hexadecimal
// digits. The text is empty unless noted. Types 9 and above go only to clients of version 300
// or later.
#pragma once

#include <cstdint>

enum : uint32_t {
  kUpdateJob = 2,               // job text
  kUpdateJobList = 3,           // not sent by the manager; a client reloads its whole job list
  kUpdateServer = 4,            // server text
  kUpdateQueueOrder = 6,
  kUpdateServerGroups = 7,
  kUpdateJobLeftQueue = 8,      // job text
  kUpdateJobEnteredQueue = 9,   // job text
  kUpdateJobDependencies = 10,  // job text
  kUpdateJobCompleted = 11,     // job text
  kUpdateServerLeftJob = 12,    // "job server"
  kUpdateJobSentToServer = 13,  // "job server"
  kUpdateJobState = 14,         // "job state"
  kUpdateJobPriority = 15,      // "job priority"
  kUpdateJobRestarted = 16,     // job text
  kUpdateJobInfo = 17,          // not sent by the manager; a client re-reads the job's information
  kUpdateJobFlags = 18,         // "job %08X"
  kUpdateServerRemovedFromJob = 19,  // "job server"
  kUpdateServerAddedToJob = 20,      // "job server"
  kUpdateServerFailedOnJob = 21,     // "job server"
  kUpdateBlockComplete = 22,    // "job completed average-ms"
  kUpdateJobStarted = 23,       // job text
  kUpdateServerDown = 24,       // server text
  kUpdateServerInfo = 25,       // server text
  kUpdateServerIdle = 26,       // server text
  kUpdateServerError = 27,      // server text
  kUpdateServerDeleted = 28,    // server text
  kUpdateConnectionLost = 0xFFF0,  // not sent by the manager; the client's connection closed
                                   // without the manager's going-down notice, and it logs in
                                   // again by itself
  kUpdateNever = 0xFFFF,        // never sent
};
