// The attribute record the module hands the layer for a file (getattr
// replies, refreshed nodes): 104 bytes, host byte order, 4-byte packing.
// Built into the module as well: nothing here may need the C library.
#ifndef QX_CXI_CXIVATTR_H
#define QX_CXI_CXIVATTR_H

#include <stddef.h>
#include <stdint.h>

struct cxiTimePair_t
{
  uint32_t tv_sec;
  uint32_t tv_nsec;
};

// Bits of va_xflags.
const uint32_t VA_XFLAG_ACL = 0x1;       // mode bits alone do not decide access
const uint32_t VA_XFLAG_VOLATILE = 0x2;  // may change without a token

#pragma pack(push, 4)
struct cxiVattr_t
{
  uint32_t va_type;       // node type (1 regular, 2 directory, ...)
  uint32_t va_mode;
  uint32_t va_uid;
  uint32_t va_gid;
  uint64_t va_fsid;       // the mount's device id
  uint32_t va_serialno;   // external inode number
  uint16_t va_nlink;
  uint16_t va_rsv30;
  uint32_t va_rsv32;
  int64_t va_size;
  uint32_t va_blocksize;
  uint32_t va_blocks;     // 512-byte units
  cxiTimePair_t va_atime;
  cxiTimePair_t va_mtime;
  cxiTimePair_t va_ctime;
  uint64_t va_rdev;       // device files: major << 8 | minor
  uint32_t va_rsv84;
  uint32_t va_rsv88;
  uint32_t va_rsv92;
  uint32_t va_xflags;
  uint32_t va_gen;        // host byte order
};
#pragma pack(pop)
static_assert(sizeof(cxiVattr_t) == 104);
static_assert(offsetof(cxiVattr_t, va_fsid) == 16);
static_assert(offsetof(cxiVattr_t, va_serialno) == 24);
static_assert(offsetof(cxiVattr_t, va_nlink) == 28);
static_assert(offsetof(cxiVattr_t, va_size) == 36);
static_assert(offsetof(cxiVattr_t, va_blocksize) == 44);
static_assert(offsetof(cxiVattr_t, va_blocks) == 48);
static_assert(offsetof(cxiVattr_t, va_atime) == 52);
static_assert(offsetof(cxiVattr_t, va_mtime) == 60);
static_assert(offsetof(cxiVattr_t, va_ctime) == 68);
static_assert(offsetof(cxiVattr_t, va_rdev) == 76);
static_assert(offsetof(cxiVattr_t, va_rsv88) == 88);
static_assert(offsetof(cxiVattr_t, va_xflags) == 96);
static_assert(offsetof(cxiVattr_t, va_gen) == 100);

#endif
