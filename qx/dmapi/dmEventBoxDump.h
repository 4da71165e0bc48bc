// The event boxes in the "dmapi" dump: the summary of the box system
// (boxes, counters, time-outs and their ticks), then one block of lines
// per box still waiting for its answer and per orphan.  The box lines are
// collected into one buffer under the event-box mutex and printed after
// it is released, so that a slow dump reader never holds the boxes up.
#ifndef QX_DMAPI_DMEVENTBOXDUMP_H
#define QX_DMAPI_DMEVENTBOXDUMP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

struct MailboxHeader;

// Where the lines of one dump are collected: NUL-terminated strings one
// after the other.  A line is kept only when it is not empty and fits in
// what is left; one that does not fit is skipped, a later shorter one may
// still be kept.
struct dmDumpBuf
{
  char *bufP;
  int32_t left;      // bytes still free
  int32_t used;      // bytes used, each string's NUL included
  int32_t numStr;    // strings stored
  char *scratchP;    // 4096 bytes to format a line into
};
const int32_t DM_DUMP_LINE_MAX = 4096;

// Stores one formatted line (the format is ours; user text goes in as
// arguments).
void dmDumpPut(dmDumpBuf &b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The lines of one event box (message codes 67 to 74); a box of another
// code gives none.
void dmEventBoxKDump(const MailboxHeader *mbP, dmDumpBuf &b);

// The lines of every box waiting for its answer, then of every orphan,
// each list with its heading when it has boxes, into `bufP` of `len`
// bytes: 0 and the number of strings, 22 (no buffer, no count, a length
// that is not positive), 12 (no scratch area), 307 while the mailboxes
// are not running.
[[nodiscard]] Errno DmDumpEventboxes(char *bufP, int32_t len, int32_t *numStrP);

// Prints `numStr` strings of `bufP` as plain text, never as a format;
// stops at a string of DM_DUMP_LINE_MAX characters or more.
void dprintfDumpBuf(const char *bufP, int32_t numStr);

// The event-box section of the dump.
void dmDumpEventboxSystem();

#endif
