// STAND-IN until the main-process message queue exists: CreateMsgQueue,
// which creates the daemon's queue and records its id in the shared
// segment.  Until then no queue is created and the segment's queue id stays
// -1.  The real CreateMsgQueue has the same name and signature; this file
// then goes away.
#ifndef QX_TASKING_MSGQUEUESTANDIN_H
#define QX_TASKING_MSGQUEUESTANDIN_H

void CreateMsgQueue();

// `Mailbox::startMsgQueueThread`, the start-up step that starts the thread
// serving the queue: here no thread is started.
void startMsgQueueThreadStandIn();

#endif
