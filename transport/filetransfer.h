// One file across an open stream connection: a 4-byte little-endian size (0: no file
// follows), the receiver's one-byte answer (1 ready, 0 refused), the file's bytes without
// framing, and the receiver's final byte (1 received, written and closed; 0 otherwise).
// Every wait on either side is limited to 30000 ms.
//
// Results, the same on both sides:
//   0 transfer complete
//   1 no memory for the block buffer (also a block size below 1)
//   2 the file could not be opened (sender) or created (receiver)
//   3 the receiver did not acknowledge the complete file (sender only)
//   4 the sender announced size 0 (receiver only)
//   5 any other failure: a refusal, an empty file, a file of 2 GiB or more (the size field
//     cannot carry it), a socket error or time-out, a write or close failure
//
// A sender that announces size 0 reads the receiver's refusal byte back, so no stray byte
// stays on the connection before the next exchange. A receiver that fails removes the
// partial file it wrote. Neither function throws.
#pragma once

#include "foundation/core/cstr.h"
#include "transport/socket.h"

// Sends the file; switches the socket to blocking mode for the transfer and back to
// non-blocking mode at its end.
int gSendFile(GSocket* socket, const wchar_t* file, int blockSize);
// Receives into the file (created or truncated); leaves the socket's mode as it is.
int gRecvFile(GSocket* socket, const wchar_t* file, int blockSize);
// For results 1 to 5, out becomes resource string 1040 + result with the file name;
// other results leave out unchanged.
void gFileTransferError(int result, const wchar_t* file, QSString::CStr& out);

// The largest size a transfer carries (2 GiB - 1).
inline constexpr uint64_t kMaxTransferSize = 0x7FFFFFFFu;
