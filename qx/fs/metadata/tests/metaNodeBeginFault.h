// MetaNodeBegin failed at one of its steps (FileMetadata::metaNodeBeginStepP):
// with err at step (1 inode read or merge, 2 each queued update, 3 before
// the versions restart) once skip visits of the step passed.
#ifndef QX_FS_METADATA_TESTS_METANODEBEGINFAULT_H
#define QX_FS_METADATA_TESTS_METANODEBEGINFAULT_H

#include "qx/fs/metadata/FileMetadata.h"

struct MetaNodeBeginFault
{
  int step = 0;
  int skip = 0;
  Errno err = E_OK;
};
inline MetaNodeBeginFault metaNodeBeginFault;

inline Errno metaNodeBeginFaultAt(int step)
{
  MetaNodeBeginFault &f = metaNodeBeginFault;
  return f.step == step && f.skip-- <= 0 ? f.err : E_OK;
}

inline void failMetaNodeBeginAt(int step, int skip, Errno err)
{
  metaNodeBeginFault = MetaNodeBeginFault{step, skip, err};
  FileMetadata::metaNodeBeginStepP = metaNodeBeginFaultAt;
}

inline void clearMetaNodeBeginFault()
{
  FileMetadata::metaNodeBeginStepP = nullptr;
  metaNodeBeginFault = MetaNodeBeginFault{};
}

#endif
