// The unique identifier written on every disk the system takes into use:
// the host identifier and the creation time, strictly increasing for all
// identifiers one daemon process makes.
//
//   +0 u32 host identifier, its 16-bit halves exchanged, host byte order
//          (for an identifier derived from an IPv4 address: the address in
//          network order)
//   +4 u32 creation time in seconds, big-endian
#ifndef QX_CLASSES_BASIC_DISKUID_H
#define QX_CLASSES_BASIC_DISKUID_H

#include <stdint.h>

class DiskUID
{
 public:
  uint32_t word[2];

  // Once at daemon start.
  static void DiskUIDInit();
  // A new identifier; returns 0.
  static int generate(DiskUID *uid);
  // "%08X:%08X", the eight bytes in memory order: 0, or 1 (nothing
  // written) for a buffer of 26 bytes or less.
  int asString(char *buf, int size) const;
  // "node %u.%u.%u.%u, <creation time>": 0, or 1 for a buffer below 50.
  int info(char *buf, int size) const;
  // The form asString writes; *errorP is nonzero for any other text.
  static DiskUID parse(const char *text, int *errorP);

  // Where the host identifier comes from; tests replace it.
  static long (*hostIdP)();
};
static_assert(sizeof(DiskUID) == 8);

#endif
