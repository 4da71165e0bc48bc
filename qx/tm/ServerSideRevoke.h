// The steps of the server-side revoke thread (ServerSideRevoke.C), for
// whole-object and byte-range tokens: the first sends the revokes of a parked request's
// copyset, the second runs the request again with the holders' answers.
#ifndef QX_TM_SERVERSIDEREVOKE_H
#define QX_TM_SERVERSIDEREVOKE_H

struct tmMsgQElement_t;

void doServerSideRevoke1(tmMsgQElement_t *eP);
void doServerSideRevoke2(tmMsgQElement_t *eP);
// The same for byte ranges; with DONT_MULTICAST one holder at a time.
void doServerSideBRRevoke1(tmMsgQElement_t *eP);
void doServerSideBRRevoke2(tmMsgQElement_t *eP);
void serverSideRevokeThreadBody(void *);

#endif
