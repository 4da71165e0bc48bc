// STAND-INS for what the disk descriptor lists ask of subsystems not built
// yet.  Each names what it stands for; when that exists, the callers
// switch to it and the entry goes away.
#ifndef QX_STRIPE_DISKDESCSTANDINS_H
#define QX_STRIPE_DISKDESCSTANDINS_H

class StripeGroup;

// `nsdLookup` (NSD table of the cluster): whether an NSD of this name is
// known.  Here none is, unless a test's hook says so.
bool nsdLookup(const char *name);
extern bool (*nsdLookupHookP)(const char *name);

// The disks of a file system by name (the stripe group's disk objects):
// the index of the disk named `name` whose status is neither NotInUse nor
// ReferencesBeingRemoved, or -1.  Here no disk has a name, unless a test's
// hook gives them.
int standInFindDiskByName(StripeGroup *sgP, const char *name);
extern int (*standInFindDiskHookP)(StripeGroup *sgP, const char *name);

#endif
