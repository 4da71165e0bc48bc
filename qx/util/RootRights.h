// The set-user-id discipline of the tools installed set-user-id root:
// they run with the caller's identity from the start, take root back only
// around the attach to the daemon and the command exchange of a relay,
// and give it up for good before they touch a file for the caller.  A
// program started without set-user-id root has nothing to take back: the
// calls then change nothing.
#ifndef QX_UTIL_ROOTRIGHTS_H
#define QX_UTIL_ROOTRIGHTS_H

// At start: the effective user id becomes the real one (the saved one
// stays, so that root can come back for a relay).
void dropRootRights();
// Root as the effective user id again; false when it cannot be had.
bool takeRootRights();
// Back to the caller's identity after takeRootRights.
void returnRootRights();
// The caller's identity for good: real, effective and saved user ids all
// the real one.  A process that cannot make it so ends (status 1) rather
// than go on with rights it was to give up.
void giveUpRootRights();

#endif
