// Whether a file is open at this node, for any node that asks (service
// 14, type 24, `dmMsgCheckFileOpen`): the record is the file's 24-byte
// key in the sender's byte order; the answer is one 32-bit word, 1 when
// the file is cached here in full form with an open instance, else 0.
#ifndef QX_DMAPI_DMCHECKFILEOPEN_H
#define QX_DMAPI_DMCHECKFILEOPEN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileKey.h"

struct NodeChar;
struct RpcContext;

// The record; the dispatcher has checked that the body holds a key.
class rpc_dmMsgCheckFileOpen
{
 public:
  rpc_dmMsgCheckFileOpen(const char *dataP, uint32_t len);
  // The key converted for a sender of the other byte order; 22 for a body
  // shorter than a key.
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const FileKey &key() const { return fileKey; }

 private:
  FileKey fileKey = {};
  bool complete;
};

// Answers 0 for a file system not open here or panicked, a file not
// cached here or cached only in compact form; returns 0, or 22 for a
// record too short for a key.
[[nodiscard]] Errno dmHandleCheckFileOpen(RpcContext *rctxP, char *dataP);

#endif
