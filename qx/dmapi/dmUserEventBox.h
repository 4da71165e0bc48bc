// The daemon's side of the user event's box on the node of the sending
// application (dm_send_msg): the message is posted to the node of the
// session it is sent to, like every event.  A synchronous box (73) stays
// with the daemon until the session's answer wakes the sender; an
// asynchronous one (74) is replied to once it is posted.
#ifndef QX_DMAPI_DMUSEREVENTBOX_H
#define QX_DMAPI_DMUSEREVENTBOX_H

// Serves the user event's boxes (73, 74) from here on.
void dmRegisterUserEventBoxes();

#endif
