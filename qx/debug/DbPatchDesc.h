// The patch command's forms of the descriptor and of the allocation map
// layouts: 'patch desc ...', 'patch bmap ...', 'patch imap ...'.
#ifndef QX_DEBUG_DBPATCHDESC_H
#define QX_DEBUG_DBPATCHDESC_H

class StripeGroup;

void patchDesc(int fd, StripeGroup *sgP, const char *w2, const char *w3, const char *w4);
// imap: the inode map's layout, or with an inode number its entry form.
void patchMapLayout(int fd, StripeGroup *sgP, bool imap, const char *w2, const char *w3);

#endif
