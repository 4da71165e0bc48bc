// Name tables of the enumerations that dumps, traces and debugging output
// print by name: one X-macro list per enumeration, the only place the member
// values and their texts are written down.  idToString.C turns each list into
// its value-to-name function; other code may expand a list for its own tables
// (the thread names carry their default pool for that reason).
//
// Plain preprocessor data: nothing that needs a runtime, so the module can
// build it unchanged.  The long lists (threads, mutexes, condition
// variables, wait reasons, message types) are in a file each, included
// here.
#ifndef QX_CLASSES_BASIC_IDTOSTRINGTABLES_H
#define QX_CLASSES_BASIC_IDTOSTRINGTABLES_H

// The long lists, one file each.
#include "qx/classes/basic/ThreadNameTable.h"
#include "qx/classes/basic/MutexNameTable.h"
#include "qx/classes/basic/CondvarNameTable.h"
#include "qx/classes/basic/WaitReasonNameTable.h"
#include "qx/classes/basic/QxcMsgNameTable.h"

// ---- Page pool and buffers

#define KOVA_NAMES_BufferQueue_t(X) \
  X(0, "none") \
  X(1, "free") \
  X(2, "cold") \
  X(3, "hot") \
  X(4, "prefetch") \
  X(5, "noSteal") \
  X(6, "done")

// Values run from 0 to 20 without a gap. "unknown" is itself a member, so value 0 prints that
// word, while 21 gives "Unknown  BufferType". Keep // comments out of the list: the backslash
// joins the lines first, so such a comment would swallow every entry after it.
#define KOVA_NAMES_BufferType(X) \
  X(0, "unknown") \
  X(1, "free") \
  X(2, "metadata") \
  X(3, "temp") \
  X(4, "diskDesc") \
  X(5, "sgDesc") \
  X(6, "data") \
  X(7, "indBlock") \
  X(8, "inode") \
  X(9, "LLData") \
  X(10, "LLIndBlock") \
  X(11, "LLInode") \
  X(12, "allocSeg") \
  X(13, "iallocSeg") \
  X(14, "logData") \
  X(15, "logDesc") \
  X(16, "logRecov") \
  X(17, "logWrap") \
  X(18, "iscan") \
  X(19, "fileset") \
  X(20, "NSDserver")

// "done" is 1 here but 6 in the BufferQueue_t list, so a value of one enumeration must not be
// looked up with the other's function.
#define KOVA_NAMES_whichBufListEnum(X) \
  X(0, "none") \
  X(1, "done") \
  X(2, "writebehind")

// Only 0 to 4 have names; -1, for example, gives "Unknown  whichInstListEnum" instead of passing
// for "none".
#define KOVA_NAMES_whichInstListEnum(X) \
  X(0, "none") \
  X(1, "ineligible") \
  X(2, "aboveTarget") \
  X(3, "belowTarget") \
  X(4, "gblPrefetch")

// This list and the prefetchStrategy list agree only on 4, "userDefined". Value 1 is "seq" here
// and "blockUp" there, so a mixed-up lookup still prints a plausible name.
#define KOVA_NAMES_accessPattern(X) \
  X(0, "random") \
  X(1, "seq") \
  X(2, "strided") \
  X(3, "fuzzySeq") \
  X(4, "userDefined") \
  X(5, "dsAgent")

// Zero is a named member, so a field that was merely zeroed prints "none" and can't be told from
// one set to it on purpose.
#define KOVA_NAMES_prefetchStrategy(X) \
  X(0, "none") \
  X(1, "blockUp") \
  X(2, "blockDown") \
  X(3, "exact") \
  X(4, "userDefined")

// The two end-of-file reasons have separate values, 1 and 2, so output must keep them apart. The
// first value without a name is 7.
#define KOVA_NAMES_ineligibilityReason(X) \
  X(0, "none") \
  X(1, "logicalEOF") \
  X(2, "fileEOF") \
  X(3, "largeWrite") \
  X(4, "hole") \
  X(5, "noPreSpecs") \
  X(6, "predictShortSeq")

// ---- Recovery log

#define KOVA_NAMES_CompoundKind(X) \
  X(0, "single record") \
  X(1, "begin compound record") \
  X(2, "continue compound record") \
  X(3, "end compound record")

// The text of 3 holds a blank, so a reader that splits output at blanks sees two words. The
// numbers differ from SGStatus: 2 is "recovering" here and "recovering_phase1" there.
#define KOVA_NAMES_LogStatus(X) \
  X(0, "state_unknown") \
  X(1, "available") \
  X(2, "recovering") \
  X(3, "in use")

// ---- Cluster, nodes and connections

#define KOVA_NAMES_NodeStatus(X) \
  X(0, "unknown") \
  X(1, "down") \
  X(2, "up") \
  X(3, "failed")

// There is no member for an unset type: zero prints "SINGLE", and 5 is the first value reported as
// unknown.
#define KOVA_NAMES_cluster_type(X) \
  X(0, "SINGLE") \
  X(1, "ZYQ") \
  X(2, "HALVEX") \
  X(3, "LC") \
  X(4, "MESK")

// "gpdNull" is 2, not 0. A zeroed status therefore prints "gpdNoQuorum".
#define KOVA_NAMES_gpdStatus(X) \
  X(0, "gpdNoQuorum") \
  X(1, "gpdIdle") \
  X(2, "gpdNull") \
  X(3, "gpdJoin") \
  X(4, "gpdLeave")

// Values 1 to 3 also exist in gpnTrans with other texts: 2 is "Joined" here but "LeaveWait" there.
#define KOVA_NAMES_gpnStatus(X) \
  X(0, "none") \
  X(1, "Joining") \
  X(2, "Joined") \
  X(3, "Leaving")

// Value 3 is a member of its own and is looked up whole, not put together from 1 and 2. Its text
// contains '+', so an expansion can use it as a string but not turn it into an identifier.
#define KOVA_NAMES_gpnTrans(X) \
  X(0, "none") \
  X(1, "JoinWait") \
  X(2, "LeaveWait") \
  X(3, "Leave+Join")

// Zero prints "init", so a cleared status reads as a connection not yet started, not as "broken",
// which is 3.
#define KOVA_NAMES_llcStatus(X) \
  X(0, "init") \
  X(1, "connecting") \
  X(2, "connected") \
  X(3, "broken")

// ---- Stripe groups

#define KOVA_NAMES_SGException(X) \
  X(0, "sgExceptionLocalPanic") \
  X(1, "sgExceptionForcedUnmount") \
  X(2, "sgExceptionRemoteFailure") \
  X(3, "sgExceptionQuiesceResign") \
  X(4, "sgExceptionQuiesceQuota") \
  X(5, "sgExceptionQuiesceMakelog") \
  X(6, "sgExceptionEndUse") \
  X(7, "sgExceptionLogAlmostFull") \
  X(8, "sgExceptionLogBufferFull") \
  X(9, "sgExceptionPhase2Recovery") \
  X(10, "sgExceptionAdjustServeTM")

// The phase number is one less than the value: phase 1 is 2 and phase 3 is 4. Failure (5) sits
// between the phases and "recovered" (6), so a test such as "above 4" would not mean success.
#define KOVA_NAMES_SGStatus(X) \
  X(0, "state_unknown") \
  X(1, "needs_recovery") \
  X(2, "recovering_phase1") \
  X(3, "recovering_phase2") \
  X(4, "recovering_phase3") \
  X(5, "recovery_failed") \
  X(6, "recovered")

// ---- Tokens and lock objects

#define KOVA_NAMES_brmode(X) \
  X(0, "nl") \
  X(1, "ro") \
  X(2, "xw") \
  X(3, "sx")

// KOVA_NAMES_objtype expands this same list, so an entry added or renamed here changes
// objtypeToString as well. If the two enumerations ever differ, objtype needs a list of its own.
#define KOVA_NAMES_tokentype(X) \
  X(0, "None") \
  X(1, "Test") \
  X(2, "Inode") \
  X(3, "Mnode") \
  X(4, "DMAPI") \
  X(5, "SMBOpen") \
  X(6, "SMBOpLk") \
  X(7, "BR") \
  X(8, "Fcntl") \
  X(9, "Data") \
  X(10, "Alloc") \
  X(11, "InodeAlloc") \
  X(12, "IndBlock") \
  X(13, "Fileset")

// Object types have the same fourteen names as token types.
#define KOVA_NAMES_objtype(X) KOVA_NAMES_tokentype(X)

// Classes are numbered apart from token and object types, even where the names match: "Data" is 3
// here and 9 there, "Fileset" 8 here and 13 there. Only 0 and 1 agree.
#define KOVA_NAMES_objclass(X) \
  X(0, "None") \
  X(1, "Test") \
  X(2, "File") \
  X(3, "Data") \
  X(4, "Alloc") \
  X(5, "InodeAlloc") \
  X(6, "IndBlock") \
  X(7, "AllocReg") \
  X(8, "Fileset")

// Zero means "valid", so cleared memory prints as a valid object; "uninitialized" has to be stored
// explicitly as 2.
#define KOVA_NAMES_objstatus(X) \
  X(0, "valid") \
  X(1, "invalid") \
  X(2, "uninitialized")

// The enumeration's name is just "state", so a value such as 5 prints "Unknown  state", which
// doesn't tell which kind of object it came from.
#define KOVA_NAMES_state(X) \
  X(0, "STABLE") \
  X(1, "ACQUIRING") \
  X(2, "RELINQUISHING") \
  X(3, "COPYSET") \
  X(4, "NO_CHANGE")

// Values 3 and 5 are not members: 3 gives "Unknown  retObjType". Because of these gaps an entry's
// position is not its value (the fourth entry is 4, not 3), so an expansion must use the number
// given. The values are not flags either; 7 has its own name.
#define KOVA_NAMES_retObjType(X) \
  X(0, "RETURNABLE_OBJECT") \
  X(1, "COPYSET_OBJECT") \
  X(2, "RETURNABLE_RANGE") \
  X(4, "RETURNABLE_MULTIACQUIRE") \
  X(6, "RETURNABLE_SEQ") \
  X(7, "COPYSET_REVOKE_OBJECT") \
  X(8, "RETURNABLE_RANGE_REVOKE") \
  X(9, "COPYSET_RANGE_OBJECT")

// The nonzero values are single bits, but only whole values have names: 3, which is 1 and 2
// together, is reported as unknown, and so are 16 and 32.
#define KOVA_NAMES_smbCommand(X) \
  X(0, "") \
  X(1, "Acquire") \
  X(2, "Release") \
  X(4, "Disengage") \
  X(8, "Modify") \
  X(64, "Return")

// ---- Files and disk operations

#define KOVA_NAMES_inodestatus(X) \
  X(0, "DELETED") \
  X(1, "USERFILE") \
  X(3, "RESERVED") \
  X(5, "LOGFILE") \
  X(6, "DITTO") \
  X(7, "INVALID")

// Zero has no name here, so an unset status shows up as "Unknown  mnodestatus". The values are 1,
// 2 and 4; 3 is unknown too.
#define KOVA_NAMES_mnodestatus(X) \
  X(1, "not mnode") \
  X(2, "becoming mnode") \
  X(4, "active mnode")

// The values follow the order of entering and leaving, with "inDS" (3) in the middle, so a nonzero
// value alone doesn't mean "inDS".
#define KOVA_NAMES_dsMode(X) \
  X(0, "notDS") \
  X(1, "enterP1DS") \
  X(2, "enterP2DS") \
  X(3, "inDS") \
  X(4, "exitingDS")

// Only 1 is "write"; another nonzero value, such as 2, is reported as unknown and not taken for a
// write.
#define KOVA_NAMES_diskop(X) \
  X(0, "read") \
  X(1, "write")

// ---- Node messaging

#define KOVA_NAMES_qxcStatus(X) \
  X(0, "prepared") \
  X(1, "pending") \
  X(2, "send_failed") \
  X(3, "recv_failed") \
  X(4, "internal_error") \
  X(5, "handler_error") \
  X(6, "success") \
  X(7, "node_failed") \
  X(8, "being_received")

// ---- File control commands of the user programming library

#define KOVA_NAMES_qxfattrcmd(X) \
  X(10, "SET_BUFFERING") \
  X(11, "GET_BUFFERING") \
  X(12, "KOVA_CR_SNAPDIR") \
  X(13, "KOVA_DEL_SNAPDIR") \
  X(15, "KOVA_STATFSPOOL") \
  X(16, "KOVA_GETPOOLNAME") \
  X(20, "GET_REPL_FACTORS") \
  X(21, "SET_REPL_FACTORS") \
  X(22, "REMOTE_STAT") \
  X(24, "IO_HINTS") \
  X(25, "PREALLOCATE_FILE") \
  X(27, "GET_ALL_ATTRS") \
  X(28, "PUT_ALL_ATTRS") \
  X(30, "GET_XATTR") \
  X(31, "SET_XATTR") \
  X(32, "GET_INODE_BLOCK") \
  X(33, "GET_DIR_BLOCK") \
  X(34, "SET_DIR_ENTRY") \
  X(35, "KOVA_IOPEN") \
  X(36, "KOVA_ICLOSE") \
  X(37, "KOVA_IREAD") \
  X(38, "KOVA_IWRITE") \
  X(39, "KOVA_IREAD_SYMLINK") \
  X(40, "KOVA_IGET_ATTRS") \
  X(41, "KOVA_IPUT_ATTRS") \
  X(42, "OPEN_INODE_SCAN") \
  X(43, "KOVA_SYNC_FS") \
  X(44, "KOVA_START_RESTORE") \
  X(45, "KOVA_END_RESTORE") \
  X(46, "KOVA_FS_RESTORABLE") \
  X(47, "KOVA_IGET_FILESET") \
  X(48, "KOVA_IGET_STORAGEPOOL") \
  X(49, "KOVA_IREADX") \
  X(50, "KOVA_IWRITEX") \
  X(51, "KOVA_OPEN_FSSNAPHANDLE") \
  X(97, "KERNEL_LOGGENERIC") \
  X(98, "KERNEL_LOGSPECIFIC") \
  X(99, "TEST_LOCK_PERF")

// These numbers overlap the qxfattrcmd list: 30 is "HANDLE_VIA_NAME" here and "GET_XATTR" there,
// 35 is "RESTORE_VIA_HANDLE" here and "KOVA_IOPEN" there. The number alone doesn't identify a
// command; the caller must know which set it belongs to and pick the function to match.
#define KOVA_NAMES_qxfsattrcmd(X) \
  X(30, "HANDLE_VIA_NAME") \
  X(31, "HANDLE_VIA_ID") \
  X(32, "PATH_VIA_HANDLE") \
  X(33, "FSNAME_VIA_HANDLE") \
  X(34, "SNAPNAME_VIA_HANDLE") \
  X(35, "RESTORE_VIA_HANDLE")

// ---- Events exporter

#define KOVA_NAMES_EventsExporter(X) \
  X(0, "appendExporterEvent") \
  X(1, "addToList") \
  X(2, "remFromList") \
  X(3, "constructReadSelList") \
  X(4, "handleClientRequest") \
  X(5, "retrieveCachedBytes") \
  X(6, "storeCachedBytes") \
  X(7, "setIOError") \
  X(8, "dump") \
  X(9, "destructor") \
  X(10, "sendHandlerBody") \
  X(11, "bxpmonMsgHandler") \
  X(12, "bxpmonDump")

// ---- Recovery log record types

#define KOVA_NAMES_LogRecType(X) \
  X(0, "unused") \
  X(1, "test") \
  X(2, "test var") \
  X(3, "alloc old") \
  X(4, "dealloc old") \
  X(5, "alloc seg done") \
  X(6, "ialloc pre-SGV901") \
  X(7, "idealloc") \
  X(8, "ialloc region done") \
  X(9, "old rep inode write") \
  X(10, "begin rep LL indblock write") \
  X(11, "old rep data write") \
  X(12, "update done") \
  X(13, "begin WW inode write") \
  X(14, "test compound begin") \
  X(15, "test compound continue") \
  X(16, "test compound end") \
  X(17, "dir entry insert inum32") \
  X(18, "dir entry delete") \
  X(19, "file create") \
  X(20, "file nlink change") \
  X(21, "dir create") \
  X(22, "symlink create") \
  X(23, "imark to-be-deleted") \
  X(24, "mknod create") \
  X(25, "begin rep inode write") \
  X(26, "begin rep data write") \
  X(27, "file destroy") \
  X(28, "finish inode alloc") \
  X(29, "extended attr update") \
  X(30, "indirect create") \
  X(31, "indirect ptr change 1") \
  X(32, "file ptr change 1") \
  X(33, "indirect ptr change 2") \
  X(34, "file ptr change 2") \
  X(35, "file size change") \
  X(36, "file ind level change") \
  X(37, "begin rep indblock write") \
  X(38, "dealloc multiple") \
  X(39, "snap indirect create") \
  X(40, "snap indirect ptr change 1") \
  X(41, "snap indirect ptr change 2") \
  X(42, "snap file nlink change") \
  X(43, "snap file size change") \
  X(44, "alloc new") \
  X(45, "dealloc new") \
  X(46, "dir entry insert inum64") \
  X(47, "dir init") \
  X(48, "alloc online fsck") \
  X(49, "snap indirect batch ptr change") \
  X(50, "begin rep data write RR") \
  X(51, "dir init RR") \
  X(52, "dir entry insert inum32 RR") \
  X(53, "dir entry insert inum64 RR") \
  X(54, "dir entry delete RR") \
  X(55, "extended attr update RR") \
  X(56, "ialloc")

// ---- Lock modes: the named ones; 64 to 127 are formed from their bits

#define KOVA_NAMES_lockmode(X) \
  X(0, "nl") \
  X(4, "ro") \
  X(6, "rf") \
  X(7, "rs") \
  X(12, "wo") \
  X(14, "rf+wo") \
  X(15, "rs+wo") \
  X(22, "ww") \
  X(23, "rs+ww") \
  X(28, "wf") \
  X(30, "wa") \
  X(31, "rs+wa") \
  X(63, "xw") \
  X(319, "lx")

#endif
