// Whether SAN clients hold a file's block map: the question a size change
// asks before it decides to keep or free the blocks beyond the new size.
#ifndef QX_FS_SANCLIENTS_H
#define QX_FS_SANCLIENTS_H

class OpenFile;

// True while the file's metanode state records a lease that has not run
// out.  A state whose lease ran out (or that records none) is cleared
// first; the clients then count as active only when it could not be
// cleared (a command pins it).  On the file's metanode.
bool sanClientsActive(OpenFile *ofP);

#endif
