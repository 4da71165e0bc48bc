// The test command that puts a cached file into a SAN file-sharing state,
// for the tests of the steps that must leave a file SAN clients hold
// alone; nothing else makes that state yet.  Built into test trees only:
// the source is part of the library only there.
#ifndef QX_FS_SANSTATETESTCMD_H
#define QX_FS_SANSTATETESTCMD_H

// "sanstate FS INO STATE" (the words after "test sanstate "): the cached
// file INO of FS (cached by this command if it was not) takes the SAN
// state STATE, 0 to 4 (2: SAN clients hold its block map).  A file
// nothing else holds open may leave the cache and the state with it.
// 0 when done, -1 for words it does not take; the outcome is printed.
int sanStateTestCommand(const char *rest);

#endif
