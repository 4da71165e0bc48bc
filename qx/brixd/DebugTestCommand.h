// The test sub-commands of the debug command that live beside the test
// dispatcher (DebugTestCommand.C).  Each gets the whole test text and the
// text after its word; it answers 0 (handled), debugCmdNotHandled or
// debugCmdQuiet (DebugCommand.h).
#ifndef QX_BRIXD_DEBUGTESTCOMMAND_H
#define QX_BRIXD_DEBUGTESTCOMMAND_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The cluster words (DebugTestCluster.C).
int debugSvcCommand(const char *text, const char *after);
int debugSvcCbCommand(const char *text, const char *after);
int debugQxcperfCommand(const char *text, const char *after);
int debugPingerCommand(const char *text, const char *after);
int debugNodeStateCommand(const char *text, const char *after);
int debugBreakconnCommand(const char *text, const char *after);
int debugLeaseCommand(const char *text, const char *after);
int debugTmmigrateCommand(const char *text, const char *after);
// "nsd read|write|bench ...": an NSD's I/O outside a file system; gets
// the text after "nsd ".
int debugNsdCommand(const char *rest);

// The file system words (DebugTestFS.C).  A use of the file system
// `name` of the kind given (never one that makes it), or null with the
// error in *errP when given; and a waiting use, or null after saying
// "stripe group ... not found (err N).".  The caller ends the use.
StripeGroup *debugUseByName(const char *name, int kind, Errno *errP = nullptr);
StripeGroup *debugUseOrSayNotFound(const char *name);
int debugStealbufCommand(const char *text, const char *after);
int debugFopenqueryCommand(const char *text, const char *after);
int debugWraplogCommand(const char *text, const char *after);
int debugFluxarActiveCommand(const char *text, const char *after);
int debugDiskrelaccCommand(const char *text, const char *after);
int debugPanicCommand(const char *text, const char *after);
int debugMoveMetaInodeCommand(const char *text, const char *after);
int debugKxivoCommand(const char *text, const char *after);
int debugReaddescCommand(const char *text, const char *after);
int debugLockfileCommand(const char *text, const char *after);
int debugUnlockfileCommand(const char *text, const char *after);
int debugSgcmdCommand(const char *text, const char *after);
int debugTraverseCommand(const char *text, const char *after);
int debugStealCommand(const char *text, const char *after);
int debugRepairFileCommand(const char *text, const char *after);

// The error-log, memory and SAN cache manager words (DebugTestDaemon.C,
// DebugTestVcm.C).
int debugErrlogCommand(const char *text, const char *after);
int debugMallocCommand(const char *text, const char *after);
int debugVcmCommand(const char *text, const char *after);
int debugAssertCommand(const char *text, const char *after);
int debugSigsegvCommand(const char *text, const char *after);

// The extended attribute words (DebugTestAttrs.C).
int debugGetattrCommand(const char *text, const char *after);
int debugSetattrCommand(const char *text, const char *after);

// The ACL data file words (DebugTestAcl.C).
int debugSetaclCommand(const char *text, const char *after);
int debugGetaclCommand(const char *text, const char *after);
int debugCollectaclCommand(const char *text, const char *after);

// "fileset": the fileset records of a mounted file system
// (DebugTestFileset.C).
int debugFilesetCommand(const char *text, const char *after);

// The lock timing words (DebugTestLockPerf.C).
int debugLockperfCommand(const char *text, const char *after);
int debugXlockperfCommand(const char *text, const char *after);

// "sgmop": a file system manager operation on a thread of its own
// (DebugTestSgmop.C).
int debugSgmopCommand(const char *text, const char *after);

// "runperm": an administration program's admission held
// (DebugTestRunPerm.C).
int debugRunpermCommand(const char *text, const char *after);

// The thread and timing words (DebugTestThreads.C).
int debugRecoverCommand(const char *text, const char *after);
int debugLoopCommand(const char *text, const char *after);
int debugSynchtimeoutCommand(const char *text, const char *after);
int debugRecurseCommand(const char *text, const char *after);
int debugKxnoopCommand(const char *text, const char *after);
int debugHungThreadCommand(const char *text, const char *after);
int debugDelayForCommand(const char *text, const char *after);

#endif
