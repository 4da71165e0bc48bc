// The dump's comparison of the shared types' sizes, daemon against module.
#ifndef QX_FS_DUMPSIZES_H
#define QX_FS_DUMPSIZES_H

// 22 lines "index name daemon size kernel size diff".
void dumpSizes();

#endif
