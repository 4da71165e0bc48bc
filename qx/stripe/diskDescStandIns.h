// STAND-INS for what the disk descriptor lists ask of subsystems not built
// yet.  Each names what it stands for; when that exists, the callers
// switch to it and the entry goes away.
#ifndef QX_STRIPE_DISKDESCSTANDINS_H
#define QX_STRIPE_DISKDESCSTANDINS_H

// `nsdLookup` (NSD table of the cluster): whether an NSD of this name is
// known.  Here none is, unless a test's hook says so.
bool nsdLookup(const char *name);
extern bool (*nsdLookupHookP)(const char *name);

#endif
