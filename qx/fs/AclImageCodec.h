// The ACL image's stored form: its hash, its byte-order conversion and
// the text form of a realm (the daemon's only; the module reads and
// converts stored images too).
#ifndef QX_FS_ACLIMAGECODEC_H
#define QX_FS_ACLIMAGECODEC_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/ExtId.h"

// The hash of an image in its stored (big-endian) form: its bytes as
// big-endian words, the last padded with zeros, added and hashed as a
// directory fold is.
uint32_t hashAcl(uint32_t len, const void *bytesP);

// Converts the image at srcP (availBytes readable there) to the other
// byte order, into dstP (room for the image's length) or in place when
// dstP is srcP or null.  The source's version word tells its order.  22,
// and nothing written, for a null source or an image that is not whole:
// an unknown version, a length beyond the bytes or below the header, an
// entry too short or past the end, more NFSv4 entries than the count.
[[nodiscard]] Errno byteSwapAcl(const void *srcP, uint32_t availBytes, void *dstP);

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" of the realm, into
// bufP (at least aclRealmTextLen bytes); returns bufP.
constexpr int aclRealmTextLen = 37;
#ifndef KOVA_KERNEL
char *ext_id_as_string(const ext_id_t *realmP, char *bufP);
#endif

#endif
