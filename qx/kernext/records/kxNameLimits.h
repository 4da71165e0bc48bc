// The longest names the module takes: a directory entry's name and a
// symbolic link's target.  The layer's FUSE requests refuse longer ones
// before they reach the module.
#ifndef QX_KERNEXT_RECORDS_KXNAMELIMITS_H
#define QX_KERNEXT_RECORDS_KXNAMELIMITS_H

// The longest name of a directory entry, without its NUL.
const int kMaxNameLen = 255;
// The longest symbolic link target, without its NUL: what a path holds
// (the host's PATH_MAX less the NUL).  The target is kept in the link's
// one data block, which the daemon checks it fits.
const int kMaxLinkTargetLen = 4095;

#endif
