// The module's extended-attribute commands of the file-control entry:
// reads and lists are served from the file's block of the
// extended-attribute file, held read-only in the shared buffer cache (a
// file whose inode has no attribute block is answered from its cached
// inode alone); sets go to the daemon as request 52 in batches of at most
// 16 attributes.
#ifndef QX_KERNEXT_KXXATTR_H
#define QX_KERNEXT_KXXATTR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/kxDirSearch.h"
#include "qx/kernext/kxFileLock.h"

class KernelOperation;
class OpenFile;
class StripeGroup;
struct ext_cred_t;

// Message type of the set request.
const uint32_t MBSetXAttr = 52;

// The reader of one file's attribute block, from prepare to cleanup; the
// caller holds the file's own inode lock throughout.
class XAttrAccess
{
 public:
  XAttrAccess() { wl.reset(); }
  ~XAttrAccess() { cleanup(); }
  XAttrAccess(const XAttrAccess &) = delete;
  XAttrAccess &operator=(const XAttrAccess &) = delete;

  // Finds the attribute file and locks it for reading; a file without
  // attributes needs neither.
  [[nodiscard]] Errno prepare(KernelOperation *opP, OpenFile *ofP);
  // The file's block, held: *dataPP null and *lenP 0 when it has none.
  [[nodiscard]] Errno getdata(const char **dataPP, int *lenP);
  // One value: *valuePP and *valueLenP (-1 when the name is not there).
  [[nodiscard]] Errno getattr(int kind, const char *nameP, int nameLen, const char **valuePP, int *valueLenP);
  // Copies the names of the entries of kind (0: of every kind but the
  // system kinds 1 and 2), each exactly as stored, one after the other,
  // to the user's buffer of bufSize bytes: *lenP the list's length, also
  // when it is 34 (it does not fit a buffer of non-zero size).
  [[nodiscard]] Errno listNames(int kind, void *userBufP, int bufSize, int *lenP);
  void cleanup();

 private:
  KernelOperation *kopP = nullptr;
  OpenFile *xofP = nullptr;
  WhatLocked wl;
  int64_t inodeNum = 0;
  bool noAttrs = true;
  bool fetched = false;
  HeldFileBlock blk;
};

// The commands: the file's OpenFile locked by the caller, dataP the
// user's request header.
[[nodiscard]] Errno kPVXXAttrList(KernelOperation *opP, OpenFile *ofP, void *dataP, const ext_cred_t *credP);
[[nodiscard]] Errno kPVXXAttrGet(KernelOperation *opP, OpenFile *ofP, void *dataP, const ext_cred_t *credP);
[[nodiscard]] Errno kPVXXAttrSet(KernelOperation *opP, OpenFile *ofP, void *dataP, const ext_cred_t *credP);

#endif
