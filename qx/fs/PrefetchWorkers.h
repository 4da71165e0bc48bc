// The pool of prefetch and write-behind workers: daemon threads that take
// open instances off the global prefetch wait list and read their next
// blocks ahead, and take buffers off the write-behind list and write them
// (GlobalFS::prefetchInit, prefetchWorkerBody, doPrefetchM and
// doWritebehindM in GlobalFS.h).
#ifndef QX_FS_PREFETCHWORKERS_H
#define QX_FS_PREFETCHWORKERS_H

// The thread body of every worker (its argument is ignored): the loop of
// the segment's GlobalFS, which never returns.
void PrefetchWorkerBody(void *);

// Ends the pool (the tests, before their GlobalFS goes): every worker
// leaves once it is idle; returns when none is left.  A later
// prefetchInit starts a new pool.
void prefetchWorkersStop();

#endif
