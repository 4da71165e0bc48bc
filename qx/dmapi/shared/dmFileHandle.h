// A file's identity to the data-management calls (a `dmHandleRec`), its
// constant handles and the 16- and 20-byte forms user programs hold.
//
// Export form (16 bytes): 0-7 the file system id as held; 8-11 the low 32
// bits of the inode number, most significant byte first; 12-15 the held
// (big-endian) generation word with its bytes reversed.  The long form (20
// bytes, import only): 0-7 the id; 8-15 the inode number, most significant
// byte first; 16-19 the generation as stored.
#ifndef QX_DMAPI_SHARED_DMFILEHANDLE_H
#define QX_DMAPI_SHARED_DMFILEHANDLE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

// The global handle (id 0, inode 0, generation all ones) and the absence
// of a handle (id 0, inode and generation all ones); their reserved word is
// 0 and never compared.
extern const dmHandleRec dmGlobalFileHandle;
extern const dmHandleRec dmInvalidFileHandle;

// Id, inode number and generation equal; the reserved word is ignored.
bool dmSameHandle(const dmHandleRec &a, const dmHandleRec &b);

// The pair a user program holds instead of the constant handles.
const uint64_t DM_GLOBAL_HANP = (uint64_t)-3;
const uint64_t DM_INVALID_HANP = (uint64_t)-1;

// The export of `h`: (DM_GLOBAL_HANP, 0) or (DM_INVALID_HANP, 0) for the
// constant handles, otherwise the 16 bytes in `buf` and (buf, 16).
// E_FAULT for a null result address, E_NOMEM when an ordinary handle has
// no buffer.
[[nodiscard]] Errno dmExportHandle(const dmHandleRec &h, uint64_t *hanpP, uint32_t *hlenP,
                                   uint8_t *buf);

// What a user's (address, length) pair names before anything is copied:
// a constant handle, or bytes to copy in and decode.
enum dmUserHandleKind
{
  dmUserHandleGlobal,
  dmUserHandleInvalid,
  dmUserHandleBytes,
};
// E_FAULT for address 0, E_INVAL for a special address with a length or a
// length other than 16 and 20.
[[nodiscard]] Errno dmClassifyUserHandle(uint64_t hanp, uint64_t hlen, dmUserHandleKind *kindP);

// Decodes the `len` (16 or 20) bytes copied in from a user program; the
// reserved word of `*hP` is left as it was.  E_INVAL for another length.
[[nodiscard]] Errno dmDecodeUserHandle(const uint8_t *bytes, uint64_t len, dmHandleRec *hP);

#endif
