// STAND-IN for the reduction helpers of a pool map's owned and remote
// lists ("Alloc Reduce Helper Thread"), which give regions back when a list
// outgrows its limit.  Until they exist the request is only counted: no
// thread starts, no helper is counted as running, and the list stays over
// its limit.
#include "qx/fs/alloc/SGAllocMap.h"

void SGAllocMap::startReduceOwnedHelperThread()
{
  reduceOwnedStarts++;
}

void SGAllocMap::startReduceRemoteHelperThread()
{
  reduceRemoteStarts++;
}
