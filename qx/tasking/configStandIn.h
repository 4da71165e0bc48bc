// STAND-IN until the configuration file reader exists: the settings of
// pass 1 that the shared segment's creation reads, at their defaults.  The
// reader defines and sets them; this file then goes away.
#ifndef QX_TASKING_CONFIGSTANDIN_H
#define QX_TASKING_CONFIGSTANDIN_H

// "sharedMemLimit": bytes of shared memory the daemon may use; 0 is no
// limit of its own.
extern int SharedMemLimit;
// "tokenMemLimit": bytes of token memory at 0x30000000 (only 268435456 is
// accepted).
extern int TokenMemLimit;
// "crashdump": above 0 the segment is registered for crash dumps.
extern int CrashDumpLevel;

#endif
