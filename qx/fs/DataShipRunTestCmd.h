// The test command that puts a cached file into a data-shipping run's
// state, or this node's part of a real run into one the protocol must cope
// with, for the tests of the requests that meet a run.  Built into test
// trees only: the source is part of the library only there.
#ifndef QX_FS_DATASHIPRUNTESTCMD_H
#define QX_FS_DATASHIPRUNTESTCMD_H

// "dsrun FS INO WHAT" (the words after "test dsrun "), WHAT one of
//   on      this node, the file's metanode, holds a run of the file
//   off     the run state goes again
//   client  every open instance of the file here is a live client of a
//           run (no run state of the file here)
//   leave   the file leaves its run on this node alone (mode 0, the agent
//           instance closed), as if it had never heard of the run
//   leftover  the file goes to mode 0 the way a fetched inode of a run
//           that ended takes it there, which leaves the agent instance
//   abort   the abort of a start of the file's run (the module's request
//           93) on this node
// 0 when done, -1 for words it does not take; the outcome is printed.
int dsRunTestCommand(const char *rest);

#endif
