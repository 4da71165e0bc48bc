// A file's attribute blob (GET_ALL_ATTRS and PUT_ALL_ATTRS of the
// file-control entry): everything about a file but its data and ordinary
// attributes, its access ACL, its default ACL and its extended attributes
// other than the system kinds, as one self-describing byte string that a
// backup saves and a restore gives back (its records: kxOpaqueRecords.h).
// A put replaces what the blob carries and removes what it does not
// carry, but for the system kinds' attributes, which a blob never saves.
#ifndef QX_KERNEXT_KXOPAQUEATTRS_H
#define QX_KERNEXT_KXOPAQUEATTRS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/kxOpaqueRecords.h"

class KernelOperation;
class OpenFile;
struct ext_cred_t;

// The blob of the locked file into the user's buffer at bufP (bufLen
// bytes); its length (0: nothing to save) into the int at retLenP, also
// with 28 when it does not fit.
[[nodiscard]] Errno kPVXGetAttrs(KernelOperation *kopP, OpenFile *ofP, uint32_t bufP, uint32_t bufLen,
                                 uint32_t retLenP, const ext_cred_t *credP);
// The blob at the user's bufP (0: none, which removes everything) applied
// to the file locked exclusively; gen the file's generation.
[[nodiscard]] Errno kPVXPutAttrs(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, uint32_t bufP,
                                 const ext_cred_t *credP);

#endif
