// The dump's "mmap" section: the module's memory-mapping statistics.
#ifndef QX_CFGMGR_MMAPSTATSDUMP_H
#define QX_CFGMGR_MMAPSTATSDUMP_H

void DumpMmapStats();

#endif
