// File transfer over a stream connection: size prefix, acknowledgements, raw bytes.
#include "transport/filetransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "foundation/core/globallog.h"
#include "foundation/core/timetext.h"
#include "foundation/system/files.h"
#include "foundation/system/resmgr.h"
#include "transport/bytes.h"

namespace {

// Moves one file over a GSocket in blocks, between an answer that allows the transfer and one that
// confirms it. Both directions start from kFailed and reach kOk only when the announced byte count
// has been handled, so leaving a loop early reports failure without further code. Socket trouble
// travels as a thrown int to the catch block of gSendFile or gRecvFile, after which the descriptor
// is closed and a result returned.
constexpr int kOk = 0;
constexpr int kNoMemory = 1;
constexpr int kNoFile = 2;
constexpr int kNotAcknowledged = 3;
constexpr int kSizeZero = 4;
constexpr int kFailed = 5;

// Takes the error number as an argument so that errno is read at the call, before text conversion
// or logging can change it.
void LogFileError(const wchar_t* format, const wchar_t* file, int err) {
  std::wstring reason = gSysErrorText(err);
  nrSysLogBase::GlobalLog(LOG_ERROR, format, file, reason.c_str());
}

// Sends the 4-byte size with plain sends (not counted), all four bytes.
void SendSize(GSocket* socket, uint32_t size) {
  uint8_t bytes[4];
  fcbytes::PutLE32(bytes, size);
  int fd = socket->Socket();
  size_t done = 0;
  while (done < sizeof bytes) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
    // would end the process by default. A short send just advances done.
    ssize_t n = ::send(fd, bytes + done, sizeof bytes - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int32_t code = gCaptureSocketError();
      socket->SetError(code);
      throw static_cast<int>(code);
    }
    done += static_cast<size_t>(n);
  }
}

// Announces that no file follows and takes the receiver's answer byte off the connection.
void SendNoFile(GSocket* socket) {
  SendSize(socket, 0);
  uint8_t answer = 0;
  socket->ReadWait(&answer, 1, kSocketWaitMs);
}

// A block size below 1 and a failed allocation both give null, which callers report as kNoMemory.
// The nothrow form matters because their handlers catch int, not std::bad_alloc.
std::unique_ptr<uint8_t[]> AllocateBlock(int blockSize) {
  if (blockSize < 1) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(blockSize)]());
}

// Writes all n bytes; false on failure (errno set).
bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int gSendFile(GSocket* socket, const wchar_t* file, int blockSize) {
  // Blocking mode makes the plain send in SendSize wait for buffer space instead of failing at
  // once.
  socket->SetWait(true);
  int result = kFailed;
  std::string path = gNativePath(file);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  try {
    if (fd < 0) {
      LogFileError(L"Unable to open %s: %s.", file, errno);
      // Set before SendNoFile, which can throw; the catch block then keeps this more exact result.
      result = kNoFile;
      SendNoFile(socket);
    } else if (auto block = AllocateBlock(blockSize); !block) {
      nrSysLogBase::GlobalLog(LOG_ERROR, L"Memory allocation error.");
      result = kNoMemory;
      SendNoFile(socket);
    } else {
      struct stat info{};
      // A failed fstat counts as size 0 and so takes the same path as an empty file, with the
      // result left at kFailed.
      uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
      if (size == 0) {
        SendNoFile(socket);
      } else if (size > kMaxTransferSize) {
        nrSysLogBase::GlobalLog(LOG_ERROR,
                                L"Unable to send %s: the file is 2 GB or larger and cannot be transferred.",
                                file);
        SendNoFile(socket);
      } else {
        SendSize(socket, static_cast<uint32_t>(size));
        if (socket->WaitAck(kSocketWaitMs)) {
          uint64_t sent = 0;
          while (sent < size) {
            // For 10000 bytes and a block of 4096 the reads ask for 4096, 4096 and 1808. Bytes
            // added to the file after fstat are not sent, since the receiver counts only the
            // announced size.
            size_t want = static_cast<size_t>(size - sent < static_cast<uint64_t>(blockSize) ? size - sent : blockSize);
            ssize_t r = ::read(fd, block.get(), want);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            socket->Write(block.get(), static_cast<uint32_t>(r), kSocketWaitMs);
            sent += static_cast<uint64_t>(r);
          }
          if (sent < size) {
            // The file shrank while it was sent: the receiver cannot complete it.
            nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to read %s: the file ended early.", file);
          } else {
            result = socket->WaitAck(kSocketWaitMs) ? kOk : kNotAcknowledged;
          }
        }
      }
    }
  } catch (int) {
    if (result == kNoFile || result == kNoMemory) {
      // The refusal could not be read back; the result stays what the sender found.
    } else {
      result = kFailed;
    }
  }
  if (fd >= 0) ::close(fd);
  socket->SetWait(false);
  return result;
}

int gRecvFile(GSocket* socket, const wchar_t* file, int blockSize) {
  int result = kFailed;
  std::string path = gNativePath(file);
  int fd = -1;
  bool created = false;
  try {
    uint8_t sizeBytes[4] = {};
    if (socket->ReadWait(sizeBytes, 4, kSocketWaitMs) < 4) {
      socket->SendNack();
      return kFailed;
    }
    uint32_t size = fcbytes::GetLE32(sizeBytes);
    if (size == 0) {
      // This is the byte that the sender's SendNoFile waits for.
      socket->SendNack();
      return kSizeZero;
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      LogFileError(L"Unable to open %s: %s.", file, errno);
      socket->SendNack();
      return kNoFile;
    }
    // Also set when the file existed before: O_TRUNC has already emptied it, so a later failure
    // removes it.
    created = true;
    auto block = AllocateBlock(blockSize);
    if (!block) {
      nrSysLogBase::GlobalLog(LOG_ERROR, L"Memory allocation error.");
      ::close(fd);
      // Marks the descriptor as closed, so that the catch block does not close it again if
      // SendNack throws.
      fd = -1;
      ::unlink(path.c_str());
      socket->SendNack();
      return kNoMemory;
    }
    // Sent only once file and buffer are ready, because the sender starts its data on this byte.
    socket->SendAck();
    uint32_t received = 0;
    // After a write error the loop goes on reading, since the sender looks for the final answer
    // only after its last byte.
    bool writeFailed = false;
    while (received < size) {
      // Never asks for more than the file's remainder, so bytes of a following exchange stay on
      // the connection.
      uint32_t want = size - received < static_cast<uint32_t>(blockSize) ? size - received
                                                                        : static_cast<uint32_t>(blockSize);
      int got = socket->ReadWait(block.get(), want, kSocketWaitMs);
      if (got <= 0) break;
      if (!writeFailed && !WriteAll(fd, block.get(), static_cast<size_t>(got))) {
        LogFileError(L"Unable to write %s: %s.", file, errno);
        writeFailed = true;  // the rest is still read off the connection
      }
      received += static_cast<uint32_t>(got);
    }
    if (!writeFailed && received == size) result = kOk;
    // Some file systems report a delayed write error only at close, so the final acknowledgement
    // waits for it.
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
      LogFileError(L"Unable to close %s: %s.", file, errno);
      result = kFailed;
    }
    if (result != kOk) ::unlink(path.c_str());
    if (result == kOk) {
      socket->SendAck();
    } else {
      socket->SendNack();
    }
  } catch (int) {
    // A socket error or time-out: no answer byte; the partial file goes.
    if (fd >= 0) ::close(fd);
    // If only the last SendAck fails, result is already kOk: the complete file is kept and success
    // returned, although the sender may report otherwise.
    if (created && result != kOk) ::unlink(path.c_str());
  }
  return result;
}

void gFileTransferError(int result, const wchar_t* file, QSString::CStr& out) {
  if (result < 1 || result > 5) return;
  // Result 3, for example, selects string 1043; a null file name becomes an empty one.
  std::wstring text = FormatRes(1040 + result, {file ? file : L""});
  out = text.c_str();
}
