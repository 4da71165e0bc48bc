// Dropping a file's cached indirect blocks in a range of block numbers
// (FileMetadata.h), so that the next access reads or fetches them again.
// Nothing is written: a caller discards only blocks it no longer may
// trust, or that are clean.
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"

void FileMetadata::discardIndirects(int64_t first, int64_t last, unsigned dittoOnly, unsigned keepInodeBlock)
{
  OpenFile *fP = ofP.get();
  indBlockIterator it;
  fP->mutex.acquire();
  it.ibReset(indBlockListP(), &indChangeCount);
  for (indBlockDesc *ibdP = it.ibNext(); ibdP != nullptr; ibdP = it.ibNext())
  {
    // The block number alone, whatever the level: [4, 7] takes the
    // level-1 and the level-2 blocks 4 to 7.
    int64_t b = ibdP->getIndIndex();
    bool wanted = b >= first && b <= last && (dittoOnly == 0 || ibdP->assignedIndDA.isDITTO()) &&
                  (keepInodeBlock == 0 || ibdP != pseudoIbdP.get());
    if (wanted)
    {
      // Never wait for a descriptor with the file's mutex held: the
      // thread that holds the descriptor may want the mutex.
      fP->mutex.release();
      ibdP->mutex.acquire();
      int got = lm_nl;
      Errno err = ibdP->lk.lock_pelix_m(ibdP, lm_lx, &got, 0, 0);
      ibdP->mutex.release();
      bool cleaned = false;
      if (err == E_OK)
      {
        ibdP->indLockMode = got;
        // Another thread may have cleaned it meanwhile.
        if (ibdP->cached)
        {
          bool wasPseudo = pseudoIbdP.get() == ibdP;
          ibdP->cleanIndBlockDesc(0);
          if (wasPseudo)
          {
            __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
            pseudoIbdP = nullptr;
          }
          cleaned = true;
        }
        ibdP->unlockInd();
      }
      fP->mutex.acquire();
      // Other walks of the list start over.
      if (cleaned)
        indChangeCount--;
    }
    if (ibdP->mutex.kAcquire() == E_OK)
      ibdP->cacheObjReleM();
  }
  fP->mutex.release();
}
