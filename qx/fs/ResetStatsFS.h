// The statistics reset of the file system layer, for the debug command's
// "resetstats".
#ifndef QX_FS_RESETSTATSFS_H
#define QX_FS_RESETSTATSFS_H

// Zeroes the counters the file system dump shows as statistics: the
// open-file cache's steals and their kinds, the file cleaners' counters,
// the stat cache's counters and the buffer cleaner's decisions.  Limits,
// budgets, counts in use and the sync state keep their values.  Takes no
// lock: an increment meanwhile may be kept or lost.
void PVXResetStatsFS();

#endif
