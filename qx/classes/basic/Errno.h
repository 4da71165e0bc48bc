// Internal error codes.  An Errno means the same in the daemon, the module
// and the tools, whatever the host's own numbering:
//
//   negative        not an error number; passed through by both conversions
//   0               success
//   1..127          portable error numbers (1..34 coincide with the host's)
//   128..199        not assigned; passed through
//   200..999        the system's own conditions
//   1000 and above  a host errno with no portable counterpart, plus 1000
//
// Built into the module as well: nothing here may need the C library.
#ifndef QX_CLASSES_BASIC_ERRNO_H
#define QX_CLASSES_BASIC_ERRNO_H

typedef int Errno;

const Errno E_OK = 0;

// Portable numbers the code tests by name.
const Errno E_NOENT = 2;
const Errno E_INTR = 4;
const Errno E_IO = 5;
const Errno E_BADF = 9;
const Errno E_CHILD = 10;
const Errno E_AGAIN = 11;
const Errno E_NOMEM = 12;
const Errno E_FAULT = 14;
const Errno E_BUSY = 16;
const Errno E_EXIST = 17;
const Errno E_INVAL = 22;
const Errno E_FBIG = 27;
const Errno E_NOSPC = 28;
const Errno E_RANGE = 34;  // beyond the range (ERANGE)
const Errno E_STALE = 52;       // the host's ESTALE
const Errno E_NOTREADY = 46;    // not ready (no configuration yet)
const Errno E_WOULDBLOCK = 54;  // would block; not the same as E_AGAIN
const Errno E_INPROGRESS = 55;  // connection in progress
const Errno E_MSGSIZE = 59;     // message too long
const Errno E_AFNOSUPPORT = 66; // address family not supported
const Errno E_NETDOWN = 69;     // no network interface
const Errno E_CONNRESET = 73;   // connection reset by the peer
const Errno E_NOBUFS = 74;      // no buffer space
const Errno E_ISCONN = 75;      // already connected
const Errno E_TIMEDOUT = 78;
const Errno E_BADMSG = 120;     // malformed message

// The system's own conditions that code tests by name.
const Errno E_DISK_NOT_OPEN = 208;  // the disk is not open on this node
const Errno E_NO_MGR = 212;         // manager failed, none will be appointed
const Errno E_WOULDWRAP = 213;      // non-blocking log append found no space
const Errno E_VALIDATE = 214;       // metadata read from disk is inconsistent
const Errno E_DISK_UNAVAIL = 217;   // a disk needed is unavailable
const Errno E_NOBALAVAIL = 222;     // no balanced block allocation available
const Errno E_CONFIGCHANGE = 223;   // configuration changed during the operation
const Errno E_NO_LOG_AVAIL = 224;   // no log group or log file is available
const Errno E_NOT_MANAGER = 231;    // the node asked is not the manager
const Errno E_POLL_ERROR = 233;     // poll reported an error or a hang-up
const Errno E_HOLE = 238;           // the block has no disk address
const Errno E_DATA_SHIPPING = 254;  // data shipping is in effect for the file
const Errno E_NO_REPLY = 303;       // no reply was received
const Errno E_DAEMON_DEATH = 307;   // the daemon is shutting down
const Errno E_FLUXAR_LOCK = 318;    // locked by the SAN file-sharing service
const Errno E_ALLOC_SHIPPING = 320; // allocation must be shipped to another node
const Errno E_PANIC = 666;          // the file system panicked on this node
const Errno E_LEASE_EXPIRED = 714;  // the disk lease ran out (I/O check without waiting)
const Errno E_DM_TIMEOUT = 678;     // a data-management event timed out

// Host errno numbers covered by the host -> portable table, and the
// portable numbers covered by the portable -> host table.
const int KOVA_HOST_ERRNO_COUNT = 130;
const int KOVA_PORTABLE_ERRNO_COUNT = 128;
// Offset of a host errno that has no portable counterpart.
const int KOVA_HOST_ERRNO_BASE = 1000;

// Host errno -> Errno.
[[nodiscard]] Errno KovaErrno(int hostErr);
// Errno -> the host errno reported to users, tools and the kernel.  Own
// conditions become the host number the system gives them (246 becomes 0,
// success); the others keep their value.
int KovaToSystemErrno(Errno err);
// "Not supported": the host's EOPNOTSUPP as an Errno.
[[nodiscard]] Errno KovaNotSupported();

#endif
