// STAND-IN until the parallel check exists: the registrations of its
// message services at start-up (the check's, service 3, and the parallel
// inode traversal's, service 9), which register nothing.
#ifndef QX_BRIXD_FSCKSTANDIN_H
#define QX_BRIXD_FSCKSTANDIN_H

void pfsckInitMH();
void PIT_init();

#endif
