// Buffer cleaning between sync cycles: a kernel-request worker that has
// just served a buffer fetch may turn itself into a cleaner, answer the
// kernel first, and write dirty buffers of the older generation until the
// pacing test says enough has been written for the time that has passed
// since the last cycle.  At most two cleaners per disk in use and fewer
// than worker1Threads in all.
#ifndef QX_FS_BUFFERCLEAN_H
#define QX_FS_BUFFERCLEAN_H

struct MailboxHeader;

// After every fetch of a buffer for the kernel.
void MakeCleanBuffers(MailboxHeader *mbP);
// Non-zero when the calling thread should clean.
int becomeCleaner();
// Non-zero when more buffers should be cleaned; allowance 0 for a thread
// deciding to become a cleaner, 1 for a cleaner deciding to go on.
int moreCleaningNeeded(int allowance);

#endif
