// The trace command: sets trace class levels from a text of class and
// level pairs, e.g. "fs 4 disk 2 all 1".
#ifndef QX_TASKING_TRACECOMMAND_H
#define QX_TASKING_TRACECOMMAND_H

// 0 when every pair was applied; -1 after printing a message on standard
// error.  Levels set by pairs before a failing one stay set.
int traceCommand(const char *text);

#endif
