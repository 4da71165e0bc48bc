// Whether another node uses a file, asked through the file's metanode
// token without taking it: a try for xw whose revoke only asks the
// holders (the query kind in the top byte of the token flags).  A holder
// that uses the file as asked refuses with 16; the holders keep their
// modes either way.
#ifndef QX_FS_FILEMAPPED_H
#define QX_FS_FILEMAPPED_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class OpenFile;

// The metanode-token flags of the queries: METANODE_ACQUIRE and
// FOPEN_QUERY with the kind (1 open, 2 mapped) in the top byte.
const int FOPEN_QUERY_OPEN = 0x1041000;
const int FOPEN_QUERY_MAPPED = 0x2041000;

// Whether a process of this node may map the file: the kernel maps a
// file's pages without telling the layer, and a mapping keeps the file
// open, so a file counts as mapped while a process of this node has it
// open (or holds a mapping's open); the kernel's own cached opens (NFS
// and SAN calls) and the SAN metanode's open of the file do not count.
// The caller holds the file's mutex.
bool fileMayBeMappedHere(const OpenFile *ofP);

// `PVXIsFileMapped`: *mappedP 1 when this node or another maps the file,
// 0 when none does.  The caller holds the file's inode lock.  An error
// of the token layer is returned with *mappedP 1.
[[nodiscard]] Errno PVXIsFileMapped(OpenFile *ofP, uint32_t *mappedP);

// `PVXdmQueryFileOpen`: *lastCloseP 0 while another node has the file
// open, 1 when none has (or the question could not be asked); always 0.
[[nodiscard]] Errno PVXdmQueryFileOpen(OpenFile *ofP, uint32_t *lastCloseP);

// The debug command "fopenquery FS INODE [open|mmap]" (the words after
// its name): its lines through dprintf; 22 for a usage error or a file
// system not found, else 0.
int fileOpenQueryCommand(const char *rest);

// An answer in place of the token query (E_OK not mapped, E_BUSY mapped,
// any other error as the query's); null asks the token.
extern Errno (*fileMappedAnswerP)(OpenFile *ofP);

#endif
