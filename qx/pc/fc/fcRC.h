// Return codes of the foundation classes and of the SQL engine above them:
// 0 is success, anything else a failure (most foundation operations know
// only -1).  fcRC maps host errno values to the foundation's two codes and
// holds two process-wide hooks: a handler told about every code the engine
// raises, and a function that names a code.  Neither hook is locked: they
// are set before concurrent use or not at all.
#ifndef QX_PC_FC_FCRC_H
#define QX_PC_FC_FCRC_H

class fcRC
{
 public:
  enum
  {
    RC_OtherOSError = 11001,  // any host errno but 0 and 28
    RC_OutOfSpace = 11002,    // host errno 28, no space left on device
  };

  // Called with each code the engine raises, when not null.  Starts null.
  static void (*rc_handleRCFcn)(int);
  // Names a code; starts as defaultGetRCName.
  static const char *(*rc_getRCNameFcn)(int);

  // Sets both hooks; a null namer installs defaultGetRCName.
  static void registerCallbacks(void (*handler)(int), const char *(*namer)(int));
  static void unRegisterCallbacks();
  // The empty text for every code.
  static const char *defaultGetRCName(int rc);

  // 0 for 0, RC_OutOfSpace for 28, RC_OtherOSError for any other value.
  static int Map_Errno(int hostErrno);
};

#endif
