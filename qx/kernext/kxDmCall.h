// The data-management calls of the module (control command 102): the
// function table, the argument block of each call and what every call's
// implementation shares (the caller, enabled and session checks, the
// caller context and the translation of internal codes into host error
// numbers).
//
// Argument block: a call's parameters in their order, each at the next
// offset aligned to its own size.  A session id and every pointer, size
// or length take 8 bytes, all read in full (a 64-bit caller's addresses);
// a token 16 bytes (8-aligned); every 32-bit integer or enumeration 4.
// Session ids, tokens and the 64-bit offsets and lengths of the
// invisible-I/O and hole calls reach the implementation as the caller's
// address of their field, which it copies in itself; every other field by
// its value.  Calls entered through the prefix record take, in field 0,
// the caller's address of a 40-byte record {session id, handle address,
// handle length, token} and their further parameters in 8-byte fields.
#ifndef QX_KERNEXT_KXDMCALL_H
#define QX_KERNEXT_KXDMCALL_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/kernext/kernOp.h"

const int DM_CALL_MAX = 67;      // function numbers 1 to 67
const int DM_CALL_MAX_ARGS = 10;

// Field kinds of an argument block's layout text, one letter per field.
//   S  session id, 8 bytes, by address      T  token, 16 bytes, by address
//   P  pointer, size or length, 8 bytes     I  32-bit integer, 4 bytes
//   O  64-bit offset or length, by address  X  prefix record address, 8
struct dmCallRow;
typedef int (*dmCallEntry)(const dmCallRow &row, const uint64_t *args);

struct dmCallRow
{
  const char *name;
  const char *layout;
  uint8_t supported;  // masterSupportedDmapiCalls
  uint8_t right;      // minAccessRight: 0 none, 1 shared, 2 exclusive
  dmCallEntry entry;
};

// The row of a function number; null for 0 and numbers above 67.
const dmCallRow *dmCallRowOf(uint32_t fn);
// The number of a row of the table.
uint32_t dmCallNumber(const dmCallRow &row);

// The byte offset of each field of `layout` and the block's size; false
// for a letter that names no field or more than DM_CALL_MAX_ARGS fields.
bool dmCallLayout(const char *layout, uint32_t *offsets, int *nFields, uint32_t *blockBytes);

// The record the prefix form's field 0 names, in the caller's memory.
struct dmCallPrefix
{
  uint64_t sid;
  uint64_t hanp;
  uint64_t hlen;
  uint32_t token[4];
};
static_assert(sizeof(dmCallPrefix) == 40);
static_assert(offsetof(dmCallPrefix, hanp) == 8);
static_assert(offsetof(dmCallPrefix, hlen) == 16);
static_assert(offsetof(dmCallPrefix, token) == 24);

// ---- What the implementations share -------------------------------------

// The internal code of an unsupported call (the host's ENOSYS).
const Errno E_DM_NOSYS = 109;
// The code every call reports for an internal code outside its list.
const Errno E_DM_OTHER = 686;

// The host error numbers a call passes to its caller as they are; EFAULT
// is in every list.
struct dmPassList
{
  uint64_t bits[2];
  bool has(int hostErr) const
  {
    return hostErr > 0 && hostErr < 128 && (bits[hostErr / 64] >> (hostErr % 64) & 1) != 0;
  }
};
template <class... E>
constexpr dmPassList dmPass(E... hostErrs)
{
  dmPassList p = {{1ull << 14, 0}};
  ((p.bits[hostErrs / 64] |= 1ull << (hostErrs % 64)), ...);
  return p;
}

// The call's result from its internal code, converted once: 0; the
// negated host error when `pass` holds it; otherwise -ESTALE.  With
// `badfRule`, ENOENT and the stale-mount code become EBADF first.
int dmCallResult(Errno err, const dmPassList &pass, bool badfRule = false);

// 0 for the superuser, else 1 (EPERM).
Errno CheckPermission();
// With the segment held: 46 before the daemon is ready, 1 while DMAPI is
// off, else 0.
Errno CheckEnabled();
// CheckEnabled inside an operation of its own (46 when it cannot begin).
Errno CheckEnabledNotMapped();
// Begins `op` without a file system in `context` (any failure reads 46),
// then CheckEnabled.
Errno dmBeginAndCheck(KernelOperation &op, cxiContext_t context);
// The call offered, the superuser, then dmBeginAndCheck in context 4.
Errno dmOfferedAndBegun(const dmCallRow &row, KernelOperation &op);

// The caller context of a call under `token` (`minAccessRight` and the
// token; the five access-right calls have their own).
cxiContext_t dmCallerContext(const dmCallRow &row, const dmToken &token);

// Copies from and to the caller's memory: 0 or the internal code of the
// copy's failure (EFAULT for address 0).
Errno dmCopyIn(uint64_t userAddr, void *dst, uint32_t len);
Errno dmCopyOut(const void *src, uint64_t userAddr, uint32_t len);

// The session id and the token at the caller's addresses: 0 or the copy's
// host error, which the call returns negated and untranslated.
int dmCopyInSid(uint64_t userAddr, uint64_t *sidP);
int dmCopyInToken(uint64_t userAddr, dmToken *tokenP);

// A user handle (address, length) imported: the constant handles by
// value, the 16- and 20-byte forms copied in and decoded.
Errno dmImportUserHandle(uint64_t hanp, uint64_t hlen, dmHandleRec *hP);
// The handle written to the caller: 20 bytes into the storage (the
// export and 4 zero bytes) unless it is a constant handle, then the
// length and the address (the storage's or the special value).
Errno dmWriteUserHandle(const dmHandleRec &h, uint64_t hanpp, uint64_t hlenp, uint64_t storage);

// The export form of `h` into the 16 bytes at `buf` and its length: 0
// (nothing written) for the constant handles.  dmAbsentHandle: the
// invalid handle, the one that stands for no file.
Errno dmExportHandleBytes(const dmHandleRec &h, uint8_t *buf, uint32_t *lenP);
const dmHandleRec &dmAbsentHandle();

// A file-system handle: a file system id, inode 0, generation all ones.
bool dmIsFsHandle(const dmHandleRec &h);
// The two constant handles.
bool dmIsGlobalHandle(const dmHandleRec &h);
bool dmIsInvalidHandle(const dmHandleRec &h);

// The state and information (257 bytes, may be null) of a session the
// daemon's registry of this node's sessions lists, with the session mutex
// held: E_INVAL when there is no registry or it does not list the session.
class GlobalFS;
Errno dmLocalSessionState(GlobalFS *gP, uint64_t sid, char *info, int32_t *stateP);
// A session in state recover taken over again (the mutex not held).
Errno dmResumeSession(KernelOperation *opP, uint64_t sid);
// The session check of a call naming `sid` (the mutex held only for the
// lookup; a session in state recover resumed).  Strict: a session this
// node does not list is E_INVAL.  Lenient (calls the daemon can answer
// for another node's session): it passes, and so does a resume refused
// with E_INVAL; *knownP says whether the node confirmed the session.
Errno dmCheckSession(KernelOperation *opP, uint64_t sid, bool lenient, bool *knownP);
// The check of a call on a file that the daemon answers through a copy of
// the token's rights when the session lives at another node: the strict
// check, and a session this node does not host passes when this node
// keeps a cached-token record for it.
Errno dmCheckSessionOrCached(KernelOperation *opP, uint64_t sid);
// A session of another node found through this node's cached-token
// records: its entry of the node's session list into *outP, else 22.  The
// caller holds the session mutex.
Errno dmRemoteSessLocAndInfo(const dmCachedSessionTokensList *listP, const dmSessionLocatorAndInfo *sessP,
                             int32_t numSess, uint64_t sid, dmSessionLocatorAndInfo *outP);
// The session's mount registration in the module's copy of the node's
// sessions, under the session mutex.
Errno dmChangeRegForMount(uint64_t sid, bool regForMount);

// ---- The implementations ----------------------------------------------------

int brix_dm_create_session(const dmCallRow &row, const uint64_t *a);
int brix_dm_destroy_session(const dmCallRow &row, const uint64_t *a);
int brix_dm_getall_sessions(const dmCallRow &row, const uint64_t *a);
int brix_dm_query_session(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_config(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_config_events(const dmCallRow &row, const uint64_t *a);
int brix_dm_handle_cmp(const dmCallRow &row, const uint64_t *a);
int brix_dm_handle_free(const dmCallRow &row, const uint64_t *a);
int brix_dm_handle_is_valid(const dmCallRow &row, const uint64_t *a);
int brix_dm_handle_to_fshandle(const dmCallRow &row, const uint64_t *a);
int brix_dm_make_handle(const dmCallRow &row, const uint64_t *a);
// The parts of a handle, its hash and the handle of a file system id.
int brix_dm_handle_hash(const dmCallRow &row, const uint64_t *a);
int brix_dm_handle_to_fsid(const dmCallRow &row, const uint64_t *a);
int brix_dm_handle_to_igen(const dmCallRow &row, const uint64_t *a);
int brix_dm_handle_to_ino(const dmCallRow &row, const uint64_t *a);
int brix_dm_make_fshandle(const dmCallRow &row, const uint64_t *a);
// The handles of a caller's path or descriptor (kxDmPathHandles.C).
int brix_dm_path_to_handle(const dmCallRow &row, const uint64_t *a);
int brix_dm_path_to_fshandle(const dmCallRow &row, const uint64_t *a);
int brix_dm_fd_to_handle(const dmCallRow &row, const uint64_t *a);
// The path of a handle and the service's version (kxDmServiceCalls.C).
int brix_dm_init_service(const dmCallRow &row, const uint64_t *a);
int brix_dm_handle_to_path(const dmCallRow &row, const uint64_t *a);
int brix_dm_set_disp(const dmCallRow &row, const uint64_t *a);
int brix_dm_getall_disp(const dmCallRow &row, const uint64_t *a);
int brix_dm_set_eventlist(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_eventlist(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_mountinfo(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_events(const dmCallRow &row, const uint64_t *a);
int brix_dm_respond_event(const dmCallRow &row, const uint64_t *a);
int brix_dm_find_eventmsg(const dmCallRow &row, const uint64_t *a);
int brix_dm_create_userevent(const dmCallRow &row, const uint64_t *a);
int brix_dm_getall_tokens(const dmCallRow &row, const uint64_t *a);
int brix_dm_move_event(const dmCallRow &row, const uint64_t *a);
int brix_dm_send_msg(const dmCallRow &row, const uint64_t *a);
// The calls on one file's DM attributes, regions and file attributes
// (kxDmFileCalls.C, kxDmRegionCalls.C, kxDmFileattr.C).
int brix_dm_set_dmattr(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_dmattr(const dmCallRow &row, const uint64_t *a);
int brix_dm_remove_dmattr(const dmCallRow &row, const uint64_t *a);
int brix_dm_getall_dmattr(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_region(const dmCallRow &row, const uint64_t *a);
int brix_dm_set_region(const dmCallRow &row, const uint64_t *a);
int brix_dm_set_fileattr(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_fileattr(const dmCallRow &row, const uint64_t *a);
int brix_dm_sync_by_handle(const dmCallRow &row, const uint64_t *a);
// The scans and allocation information (kxDmScanCalls.C).
int brix_dm_init_attrloc(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_allocinfo(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_bulkattr(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_bulkall(const dmCallRow &row, const uint64_t *a);
int brix_dm_get_dirattrs(const dmCallRow &row, const uint64_t *a);
// A token's access rights on one file (kxDmRightCalls.C).
int brix_dm_request_right(const dmCallRow &row, const uint64_t *a);
int brix_dm_query_right(const dmCallRow &row, const uint64_t *a);
int brix_dm_upgrade_right(const dmCallRow &row, const uint64_t *a);
int brix_dm_downgrade_right(const dmCallRow &row, const uint64_t *a);
int brix_dm_release_right(const dmCallRow &row, const uint64_t *a);
// A file system's return-on-destroy attribute (kxDmReturnOnDestroy.C).
int brix_dm_set_return_on_destroy(const dmCallRow &row, const uint64_t *a);
// Whether the range shares a byte with one of the n regions (with
// checkFlags: one whose flags equal or share a bit with the range's); and
// whether two of the n regions do.  A size of 0, and a range that wraps
// past the last offset, reach the end of the file.
bool regionsOverlap(const dmRegion &range, const dmRegion *regionsP, uint32_t n, bool checkFlags);
bool regionsOverlap(const dmRegion *regionsP, uint32_t n, bool checkFlags);
// The invisible read and write of a file's bytes and the probe and punch
// of its holes (kxDmDataCalls.C).
int brix_dm_read_invis(const dmCallRow &row, const uint64_t *a);
int brix_dm_write_invis(const dmCallRow &row, const uint64_t *a);
int brix_dm_probe_hole(const dmCallRow &row, const uint64_t *a);
int brix_dm_punch_hole(const dmCallRow &row, const uint64_t *a);
// The ten calls the system does not offer: -ENOSYS at once.
int brix_dm_refused(const dmCallRow &row, const uint64_t *a);

#endif
