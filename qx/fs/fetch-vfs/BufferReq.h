// The request of the module's fetch mailbox requests (18, and 106 which
// also drops the module's hold on the descriptor): which kind of block,
// the open instance or file, the block and the access.  36 bytes in the
// sender's byte order; the 64-bit values are two 32-bit words, low first.
// Our own module is the only sender.
#ifndef QX_FS_FETCH_VFS_BUFFERREQ_H
#define QX_FS_FETCH_VFS_BUFFERREQ_H

#include <stddef.h>
#include <stdint.h>

enum BufferReqType : uint32_t
{
  brFileBlockRead = 0,
  brFileBlockRandomRead = 1,
  brFileBlockWrite = 2,
  brFileBlockRandomWrite = 3,
  brDirBlockRead = 4,
  brSymlinkBlockRead = 5,
  brAclBlock = 6,
  brXattrBlock = 7,
};

struct BufferReq
{
  uint32_t reqType;
  uint32_t oiP;  // OpenInstance, kernel form (types 0 and 2)
  uint32_t ofP;  // OpenFile, kernel form (types 1, 3, 4, 5, 7)
  uint32_t dataBlockNumLo;
  uint32_t dataBlockNumHi;  // -1: invalid
  uint32_t fileOffsetLo;    // of the access (types 0-3)
  uint32_t fileOffsetHi;
  uint32_t nBytes;      // of the access (types 0-3)
  uint32_t quotaFlags;  // the serving thread's quota flags

  int64_t dataBlockNum() const { return static_cast<int64_t>((uint64_t{dataBlockNumHi} << 32) | dataBlockNumLo); }
  int64_t fileOffset() const { return static_cast<int64_t>((uint64_t{fileOffsetHi} << 32) | fileOffsetLo); }
};
static_assert(offsetof(BufferReq, oiP) == 4);
static_assert(offsetof(BufferReq, ofP) == 8);
static_assert(offsetof(BufferReq, dataBlockNumLo) == 12);
static_assert(offsetof(BufferReq, fileOffsetLo) == 20);
static_assert(offsetof(BufferReq, nBytes) == 28);
static_assert(offsetof(BufferReq, quotaFlags) == 32);
static_assert(sizeof(BufferReq) == 36);

// The thread name a mailbox worker takes while it serves a request of
// that type ("File block read fetch handler", ...; "SharedHashTab fetch
// handler" for any other value).
int BufferReqThreadName(uint32_t reqType);

// The byte range a read fetch asks of a block, widened as sequential
// readers are served: a data-shipping agent's read always gets the whole
// block; a block-up or block-down reader's read gets the whole block,
// except the file's last data block read from offset 0, which is read up
// to the end of the file (at least the bytes asked for) and flagged 0x10
// for the read of the block.  Blocks of blockSize data bytes.
struct FetchRange
{
  int64_t fileOffset;
  int32_t blockOffset;
  int32_t nBytes;
  int32_t validFlags;
};
void WidenReadFetch(FetchRange *rP, int64_t block, int32_t blockSize, int64_t lastDataBlock, int64_t fileSize,
                    bool dsAgent, bool sequentialReader);

#endif
