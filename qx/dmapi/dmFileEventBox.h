// The daemon's side of the boxes of the events that file operations
// raise, on the node of the operation: data events (67 waits for the
// answer, 68 does not), namespace events (69, 70) and the cancel event
// (71).  Each box's event is posted to the node of the session that holds
// its disposition, like every event, and the posting's outcome recorded
// in the box unless an answer came first.
#ifndef QX_DMAPI_DMFILEEVENTBOX_H
#define QX_DMAPI_DMFILEEVENTBOX_H

struct MailboxHeader;
struct MBdmDestroyEventbox;

// Serves the boxes 67 to 71 from here on.
void dmRegisterFileEventBoxes();

// A namespace box (70) the daemon built itself for an event it raises:
// posted as the module's are, its outcome in the box's status.
void dmPostDaemonNamespBox(MailboxHeader *mbP);

// A destroy box the daemon built, with its attribute copy in daemon
// memory (bufP): posted the same way.
void dmPostDaemonDestroyBox(MBdmDestroyEventbox *boxP);

#endif
