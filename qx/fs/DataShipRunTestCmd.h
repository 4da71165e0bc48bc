// The test-build command that puts a cached file into a data-shipping
// run's state (the run's protocol itself is not built), for the tests of
// the requests that meet a run.
#ifndef QX_FS_DATASHIPRUNTESTCMD_H
#define QX_FS_DATASHIPRUNTESTCMD_H

#ifdef KOVA_TEST_HOOKS
// "dsrun FS INO WHAT" (the words after "test dsrun "), WHAT one of
//   on      this node, the file's metanode, holds a run of the file
//   off     the run state goes again
//   client  every open instance of the file here is a live client of a
//           run (no run state of the file here)
// 0 when done, -1 for words it does not take; the outcome is printed.
int dsRunTestCommand(const char *rest);
#endif

#endif
