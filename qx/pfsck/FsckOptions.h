// The words of the check command (qxfsck Device [options]) read into the
// check's option bits and values, with the command-line messages of the
// words that are wrong.
#ifndef QX_PFSCK_FSCKOPTIONS_H
#define QX_PFSCK_FSCKOPTIONS_H

#include "qx/classes/basic/Errno.h"

// Which nodes take part (-N).
enum FsckNodeChoice
{
  FsckNodesAll = 0,
  FsckNodesMount = 1,
  FsckNodesList = 2
};

struct FsckOptions
{
  unsigned flags = 0;
  const char *scratchDir = nullptr;  // -t; null: "/tmp"
  FsckNodeChoice nodes = FsckNodesAll;
  const char *nodeList = nullptr;    // -N with a list
  int singleINum = -1;               // -xi
  int regionsPerPass = 0;            // -xr
  int nThreads = 8;                  // -xt
  int windowBytes = 0;               // -xm
  int startPhase = 0;                // -xp

  // argv[0] the program, argv[1] the device, the options from argv[2].
  // 0, or 22 after the message and the usage went to sock.
  [[nodiscard]] Errno parse(int sock, int argc, char **argv);

 private:
  // A -x option word and the word after it (*iP moved past a value).
  [[nodiscard]] Errno parseDebug(int sock, const char *prog, const char *w, const char *next, int *iP);
};

void fsckUsage(int sock, const char *progName);
void fsckDebugUsage(int sock, const char *progName);

#endif
