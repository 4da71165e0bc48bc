// The module's DMAPI requests to the daemon (records 48 to 101 of
// qx/dmapi/shared/dmRecords.h): each takes a record, writes its fields, sends it,
// reads the reply and gives the record back.  Reply fields are not
// cleared: the result word is preset to an error, so a reply the daemon
// leaves unwritten never reads as success.
#ifndef QX_KERNEXT_KXDMREQUESTS_H
#define QX_KERNEXT_KXDMREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
struct dmHandleRec;
struct dmScalar128;

// A reply longer than the caller's buffer (the host's E2BIG).
const Errno E_2BIG = 7;

// `info` holds the caller's string (at most 256 characters and its NUL)
// and, on success, the session's information as the daemon stores it.
[[nodiscard]] Errno kPVXdmCreateSession(KernelOperation *opP, uint64_t oldSid, char *info, uint32_t keepInfo,
                                        uint64_t *newSidP, uint32_t *regForMountP);
[[nodiscard]] Errno kPVXdmDestroySession(KernelOperation *opP, uint64_t sid);
// `idsK`: the kernel address of an array of `capacity` 8-byte ids in the
// segment.  The number of sessions is stored on any reply; E2BIG when it
// exceeds the capacity.
[[nodiscard]] Errno kPVXdmGetAllSessions(KernelOperation *opP, uint32_t idsK, uint32_t capacity,
                                         uint32_t *nSessionsP);

// The dispositions of `sid` for the handle's file system (or, with the
// global handle, the mount event); `knownHere` 1 when this node's
// registry confirmed the session.
[[nodiscard]] Errno kPVXdmSetDisp(KernelOperation *opP, uint64_t sid, const dmHandleRec &handle,
                                  uint32_t eventSet, const dmScalar128 &token, uint32_t knownHere);
[[nodiscard]] Errno kPVXdmSetEventList(KernelOperation *opP, uint64_t sid, const dmHandleRec &handle,
                                       uint32_t eventSet, const dmScalar128 &token);
// The event set and its element count are stored only on success.
[[nodiscard]] Errno kPVXdmGetEventList(KernelOperation *opP, uint64_t sid, const dmHandleRec &handle,
                                       uint32_t *eventSetP, const dmScalar128 &token, uint32_t *nelemP);
// `bufK`: the kernel address of `bufLen` bytes in the segment.  The
// records' length is stored on any reply; E2BIG when it does not fit the
// buffer or needs more than 32 bits.
[[nodiscard]] Errno kPVXdmGetAllDisp(KernelOperation *opP, uint64_t sid, uint32_t bufK, uint32_t bufLen,
                                     uint32_t *retLenP);
// The mount record of the handle's file system built by the daemon into
// `bufLen` bytes at `bufK` (0 with length 0: only the number of nodes that
// mount it).  The record's length and the number of nodes are stored only
// on success; the length may exceed the buffer (nothing written then).
[[nodiscard]] Errno kPVXdmGetMountinfo(KernelOperation *opP, const dmHandleRec &fsHandle, uint32_t bufK,
                                       uint32_t bufLen, uint32_t *retLenP, uint32_t *nnodesP);

// Request 83: the sessions that hold the mount disposition of the file
// system of stripe group `sgK`: the kernel address of their locators (in
// the ephemeral pool, the caller's to free) and their count.
[[nodiscard]] Errno kPVXdmGetAllDispForMount(KernelOperation *opP, uint32_t sgK, uint32_t *locsKP, uint32_t *nP);

// Request 60.  Mode 0 takes events into the `bufLen` bytes at `bufK`: their
// length into *retLenP (it may exceed bufLen: then nothing was taken) and
// whether more wait into *maxMsgsP.  Mode 1 hands the events laid into
// the buffer back to the session's queue.
[[nodiscard]] Errno kPVXdmGetEvents(KernelOperation *opP, uint64_t sid, uint32_t mode, uint32_t bufK, uint32_t bufLen,
                                    uint32_t *maxMsgsP, uint32_t flags, uint32_t lastBatch, uint32_t *retLenP);
// Request 58: the application's answer to the event of `token`.
[[nodiscard]] Errno kPVXdmRespondEvent(KernelOperation *opP, uint64_t sid, const dmScalar128 &token,
                                       uint32_t response, int32_t reterror);

#endif
