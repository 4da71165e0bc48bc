// STAND-IN until the daemon's mutexes exist: BaseMutexClass::initMutexLists,
// which initialises the two mutex list heads of the shared segment (bytes
// 7104 and 7128) once the segment is laid out.  Until then it does
// nothing: the heads stay zero, which the kernel module reads as "no list
// yet".  Its one caller switches to the real method and this file goes.
#ifndef QX_TASKING_MUTEXLISTSSTANDIN_H
#define QX_TASKING_MUTEXLISTSSTANDIN_H

void standInInitMutexLists();

#endif
