// The daemon's copy of the address of the file-system layer's global state
// (the root record's gblFSP word), in the file system core's library so
// that the layers below the buffer cache (stripe groups) can read the
// layer's limits once it has started.
#include "qx/fs/GlobalFS.h"

GlobalFS *gblFSP = nullptr;
