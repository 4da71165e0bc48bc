// STAND-IN until the parallel inode traversal exists: the registration of
// its message service (service 9) at start-up, which registers nothing.
#ifndef QX_BRIXD_FSCKSTANDIN_H
#define QX_BRIXD_FSCKSTANDIN_H

void PIT_init();

#endif
