// The daemon's half of the DM attribute calls: set, remove, get one and
// get all.  An ordinary DM attribute is an extended attribute of
// application id 1 keyed by its 8 name bytes; the two built-in one-byte
// attributes are 2-bit states in inode byte 32 (dmOpaqueAttr1 for
// "_KOVAQA1", dmOpaqueAttr2 for "_KOVAQA2": 0 absent, 2 value 0, 3
// value 1; 1 is never stored, and finding it is corrupt metadata).
#ifndef QX_DMAPI_DMATTRCALLS_H
#define QX_DMAPI_DMATTRCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class FileMetadata;
class OpenFile;

// The largest DM attribute value.
const uint32_t DM_MAX_ATTR_VALUE = 1022;

// Which built-in attribute `name` is: 1 or 2, else 0.
int dmBuiltinAttr(const dmAttrName &name);

// Sets the attribute to `buflen` bytes at buf; buflen 0 removes it.
// setCtime makes the change time now.  A built-in attribute takes 0 or 1
// byte of value 0 or 1 (E2BIG otherwise).  A file in data-shipping mode
// is changed by its metanode, where the call runs with `shipped` set (no
// right check there: the sender made it).
[[nodiscard]] Errno PVXdmSetDmattr(uint64_t sid, const dmToken &token, const dmHandleRec &h, const dmAttrName &name,
                                   const char *buf, uint32_t buflen, uint32_t setCtime, uint32_t shipped = 0);
// The value into buf (buflen bytes) and its length into *rlenP; E2BIG
// (with the needed length) when it does not fit; ENOENT when absent.
[[nodiscard]] Errno PVXdmGetDmattr(uint64_t sid, const dmToken &token, const dmHandleRec &h, const dmAttrName &name,
                                   char *buf, uint32_t buflen, uint32_t *rlenP);
// The list of the file's DM attributes into buf; *rlenP the estimate of
// its length (31 bytes a record head with padding, the values, room for
// the built-in records), E2BIG when the estimate exceeds buflen.
[[nodiscard]] Errno PVXdmGetAllDmattr(uint64_t sid, const dmHandleRec &h, const dmToken &token, uint32_t buflen,
                                      char *buf, uint32_t *rlenP);

// The state of built-in attribute `which` (1 or 2) stored, the change time
// made now with setCtime, the inode written before the return (also when
// nothing changed).  The caller holds the inode lock in a writing mode.
[[nodiscard]] Errno dmSetOpaqueAttrs(OpenFile *ofP, int which, int state, uint32_t setCtime);
// One attribute of a locked file (the get's course after its checks).
[[nodiscard]] Errno dmGetOneAttr(const dmAttrName &name, uint32_t *rlenP, uint32_t buflen, char *buf, OpenFile *ofP);

// A file's data-management record found corrupt: one entry in the file
// system's error log (what: 1 "region", 2 "eventlist", 3 a built-in
// state, 4 a DM attribute name), and EIO to return.
[[nodiscard]] Errno dmCorruptRecord(OpenFile *ofP, int what, const void *bytes, uint32_t len);

// Puts the handlers of requests 65, 66, 80 and 85 behind their mailboxes.
void dmRegisterAttrRequests();

#endif
