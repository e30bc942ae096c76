// An exclusive lock on a file that a process holds for as long as it keeps the object: the
// manager's claim on its root, which a second manager on the same root finds taken.
//
// The lock is the kernel's (an open-file-description lock, fcntl F_OFD_SETLK on the whole
// file; flock where the kernel has no such locks), on a descriptor opened close-on-exec:
// programs this process starts never hold it, and the kernel releases it when the process
// ends, however it ends, so a process started after a kill takes it at once. The lock
// belongs to the descriptor, not to the process: a second object in the same process is
// refused like another process, and closing another descriptor of the file releases
// nothing. Processes in other network namespaces share the lock, and so do other machines
// where the file system passes locks on (NFS).
//
// The holder writes a line saying who it is into the file; a refused process reads it back
// to name the holder. The line is only a help for people: the lock alone decides.
//
// Thread safety: an object is used by one thread at a time.
#pragma once

#include <string>

namespace fcplatform {

class LockFile {
 public:
  enum class Outcome {
    kTaken,  // this object holds the lock
    kHeld,   // another holds it
    kFailed  // the file could not be opened or locked
  };

  LockFile() = default;
  ~LockFile();  // releases the lock (the file stays)
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens the file (created with mode 0644 when missing) and takes its lock without
  // waiting. kTaken: the file's content is replaced by owner. kHeld: text receives what
  // the holder wrote (at most 256 bytes, control characters as blanks; empty when it
  // wrote nothing yet). kFailed: text receives the system's reason.
  Outcome Take(const std::string& path, const std::string& owner, std::string& text);
  bool Held() const { return fd_ >= 0; }
  // Whether the lock held is the one of the file at path now (a file removed or renamed
  // away, or another put in its place, leaves the path unlocked).
  bool HeldAt(const std::string& path) const;

 private:
  int fd_ = -1;
};

// Who this process is, for a lock's owner line: "host <host name>, process <pid>, since
// <local time YYYY-MM-DD HH:MM:SS>".
std::string LockOwnerText();

}  // namespace fcplatform
