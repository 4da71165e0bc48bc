#include "qx/cfgmgr/Clem.h"

#include <stdlib.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/SGHooks.h"

namespace {

const int kSet = 1;

// How the arguments after the code reach the text.
enum ClemArgs
{
  ARGS_AS_GIVEN,  // the text's own conversions
  ARGS_WORD,      // code 3: the text depends on the word
  ARGS_RANGE32,   // int limits printed as long long
  ARGS_CHOICES,   // heading, then a null-terminated list of choices
  ARGS_ERROR,     // heading, then the error's text (Errno, StripeGroup*)
  ARGS_NODE,      // heading with the node address, then the error's text
  ARGS_FSTAB,     // the device and "/etc/fstab"
};

struct ClemEntry
{
  int code;
  int number;
  const char *text;
  ClemArgs args;
};

const ClemEntry clemTable[] = {
  {0, 267, "Too many values specified for option '%s'.\n", ARGS_AS_GIVEN},
  {1, 268, "Required value for option '%s' is missing.\n", ARGS_AS_GIVEN},
  {2, 269, "Option '%s' specified more than once.\n", ARGS_AS_GIVEN},
  {3, 270, "Option '%s' is incorrect.\n", ARGS_WORD},
  {4, 277, "Value '%s' for option '%s' is incorrect.\n", ARGS_AS_GIVEN},
  {5, 264, "Keyword missing or incorrect.\n", ARGS_AS_GIVEN},
  {6, 278, "Value '%s' for option '%s' is out of range.  Valid values are %lld through %lld.\n", ARGS_RANGE32},
  {7, 263, "Value for option '%s' is not valid.  Valid values are ", ARGS_CHOICES},
  {8, 265, "Too few arguments specified.\n", ARGS_AS_GIVEN},
  {9, 266, "Too many arguments specified.\n", ARGS_AS_GIVEN},
  {10, 272, "Device '%s' is incorrect.\n", ARGS_AS_GIVEN},
  {12, 279, "%s(%d) exceeds %s(%d).\n", ARGS_AS_GIVEN},
  {13, 274, "Required option '%s' was not specified.\n", ARGS_AS_GIVEN},
  {14, 275, "Device argument is missing.\n", ARGS_AS_GIVEN},
  {15, 276, "Disk '%s' is incorrect.\n", ARGS_AS_GIVEN},
  {16, 280, "Disk %s is specified more than once.\n", ARGS_AS_GIVEN},
  {17, 301, "Keyword '%s' is incorrect.  Valid values are ", ARGS_CHOICES},
  {20, 281, "Failed to read file system descriptor.\n", ARGS_ERROR},
  {21, 282, "Failed to update file system descriptor.\n", ARGS_ERROR},
  {22, 283, "Failed to allocate I/O buffer.\n", ARGS_AS_GIVEN},
  {23, 284, "Failed to send message to node %s.\n", ARGS_NODE},
  {24, 259, "Failed to determine file system manager.\n", ARGS_ERROR},
  {25, 299, "The device %s has no corresponding entry in %s or has an incomplete entry.\n", ARGS_FSTAB},
  {26, 300, "Unable to open file %s.\n", ARGS_AS_GIVEN},
  {27, 303, "Attention:\n", ARGS_AS_GIVEN},
  {29, 278, "Value '%s' for option '%s' is out of range.  Valid values are %lld through %lld.\n", ARGS_AS_GIVEN},
  {30, 311, "The brixd daemon is not ready to handle commands yet.\n", ARGS_AS_GIVEN},
  {31, 318, "The brixd daemon is not ready to handle commands yet. Waiting for quorum.\n", ARGS_AS_GIVEN},
  {32, 203, "ERROR: file system not mounted.\nMount file system %s and retry command.\n", ARGS_AS_GIVEN},
  {33, 217, "Value '%s' for option '%s' is out of range.  Valid values are %f through %f.\n", ARGS_AS_GIVEN},
};
// Code 3 for a word that is not an option.
const int kMisplacedNumber = 271;
const char *const kMisplacedText = "Misplaced or incorrect parameter '%s'.\n";

const ClemEntry *findClem(int code)
{
  for (const ClemEntry &e : clemTable)
    if (e.code == code)
      return &e;
  return nullptr;
}

struct ErrnoMsg
{
  Errno err;
  int number;
  const char *text;
};

const ErrnoMsg errnoTable[] = {
  {2, 304, "Specified entity, such as a disk or file system, does not exist.\n"},
  {12, 291, "Not enough memory to allocate internal data structure.\n"},
  {30, 288, "File system is read-only.\n"},
  {46, 375, "Device not ready.\n"},
  {50, 376, "Cannot establish connection.\n"},
  {120, 305, "Error in communications between brixd daemon and client program.\n"},
  {202, 313, "Actual sector size does not match given sector size.\n"},
  {203, 312, "Device type not supported.\n"},
  {207, 242, "File system cannot be mounted in restricted mode and ro or rw concurrently\n"},
  {208, 239, "Disk marked as stopped or offline.\n"},
  {212, 238, "The current file system manager failed and no new manager will be appointed.\n"},
  {214, 292, "Inconsistency in file system metadata.\n"},
  {234, 292, "Inconsistency in file system metadata.\n"},
  {215, 349, "Configuration invalid or inconsistent between different nodes.\n"},
  {217, 289, "Too many disks are unavailable.\n"},
  {218, 289, "Too many disks are unavailable.\n"},
  {224, 290, "No log available.\n"},
  {225, 293, "Log recovery failed.\n"},
  {229, 293, "Log recovery failed.\n"},
  {226, 309, "Some file system data or metadata has been lost.\n"},
  {228, 244, "Unable to access vital system metadata. Too many disks are unavailable or the filesystem is corrupted.\n"},
  {230, 310, "Must execute bxfsck before mount.\n"},
  {236, 317, "Incompatible file system format.\n"},
  {241, 319, "Quota initialization/start-up failed.\n"},
  {247, 340, "Too many nodes in cluster (max %d) or file system (max %d).\n"},
  {253, 245, "File system has been deleted.\n"},
  {309, 243, "File system is mounted\n"},
  {323, 205, "Parameter incompatibility.  File system block size is larger than maxblocksize parameter.\n"},
  {668, 249, "File system unmounted due to loss of cluster membership.\n"},
  {671, 240, "RWexd is not active.\n"},
  {693, 377, "Message failed because the destination node refused the connection.\n"},
  {695, 353, "Unable to perform i/o to the disk.  This node is either fenced\nfrom accessing the disk or this node's disk lease has expired.\n"},
  {720, 378, "Security configuration data is inconsistent or unavailable.\n"},
  {721, 379, "Failed to load or initialize security library.\n"},
  {725, 206, "File system has been renamed.\n"},
};
const int kMaxNodes = 4096;

// The three texts of a panicked file system (666): shown before, mounted
// here, otherwise.
const ErrnoMsg panicShown = {E_PANIC, 294, "Some file system data are inaccessible at this time.\n"};
const ErrnoMsg panicMounted = {E_PANIC, 295,
  "Some file system data are inaccessible at this time.\nCheck error log for additional "
  "information.\nAfter correcting the problem, the file system must be unmounted and then\n"
  "mounted again to restore normal data access.\n"};
const ErrnoMsg panicOther = {E_PANIC, 296,
  "Some file system data are inaccessible at this time.\nCheck error log for additional "
  "information.\n"};

const ErrnoMsg *findErrnoMsg(Errno err)
{
  for (const ErrnoMsg &m : errnoTable)
    if (m.err == err)
      return &m;
  return nullptr;
}

Errno printText(int sock, int number, const char *text, ...) __attribute__((format(printf, 3, 4)));
Errno printText(int sock, int number, const char *text, ...)
{
  va_list ap;
  va_start(ap, text);
  Errno err = ceprintf(CMD_STDERR, 0, sock, kSet, number, text, ap);
  va_end(ap);
  return err;
}

}  // namespace

const char *clemDefaultText(int code, int *numberP)
{
  const ClemEntry *e = findClem(code);
  if (e == nullptr)
    return nullptr;
  *numberP = e->number;
  return e->text;
}

const char *errnoMsgDefaultText(Errno err, int *numberP)
{
  const ErrnoMsg *m = findErrnoMsg(err);
  if (m == nullptr)
    return nullptr;
  *numberP = m->number;
  return m->text;
}

Errno va_printCLEM(int sock, CmdLineErrMsg code, va_list ap)
{
  const ClemEntry *e = findClem(code);
  LOGASSERT_TEXT(e != nullptr, "Unknown message number in printCLEM");
  switch (e->args)
  {
    case ARGS_AS_GIVEN:
      return ceprintf(CMD_STDERR, 0, sock, kSet, e->number, e->text, ap);

    case ARGS_WORD:
    {
      const char *word = va_arg(ap, const char *);
      if (word != nullptr && word[0] == '-')
        return printText(sock, e->number, e->text, word);
      return printText(sock, kMisplacedNumber, kMisplacedText, word);
    }

    case ARGS_RANGE32:
    {
      const char *value = va_arg(ap, const char *);
      const char *option = va_arg(ap, const char *);
      long long lo = va_arg(ap, int);
      long long hi = va_arg(ap, int);
      return printText(sock, e->number,
                       "Value '%s' for option '%s' is out of range.  Valid values are %lld through %lld.\n",
                       value, option, lo, hi);
    }

    case ARGS_CHOICES:
    {
      const char *name = va_arg(ap, const char *);
      Errno err = code == CLEM_OPT_CHOICE_ERR
                    ? printText(sock, e->number, "Value for option '%s' is not valid.  Valid values are ", name)
                    : printText(sock, e->number, "Keyword '%s' is incorrect.  Valid values are ", name);
      const char *choice = va_arg(ap, const char *);
      while (err == E_OK && choice != nullptr)
      {
        const char *next = va_arg(ap, const char *);
        err = eprintf(sock, 0, 0, "%s%s", choice, next != nullptr ? ", " : ".\n");
        choice = next;
      }
      return err;
    }

    case ARGS_ERROR:
    case ARGS_NODE:
    {
      Errno err;
      if (e->args == ARGS_NODE)
      {
        char addr[IPADDR_STRLEN];
        unsigned word = va_arg(ap, unsigned);
        err = printText(sock, e->number, "Failed to send message to node %s.\n", IpAddr::tostring(IpAddr(word), addr));
      }
      else
        err = eprintf(sock, kSet, e->number, e->text);
      Errno what = va_arg(ap, Errno);
      StripeGroup *sgP = va_arg(ap, StripeGroup *);
      if (err != E_OK)
        return err;
      return printErrnoMsg(sock, what, sgP);
    }

    case ARGS_FSTAB:
    {
      const char *device = va_arg(ap, const char *);
      return printText(sock, e->number,
                       "The device %s has no corresponding entry in %s or has an incomplete entry.\n",
                       device, "/etc/fstab");
    }
  }
  return E_INVAL;
}

Errno printCLEM(int sock, CmdLineErrMsg code, ...)
{
  va_list ap;
  va_start(ap, code);
  Errno err = va_printCLEM(sock, code, ap);
  va_end(ap);
  return err;
}


Errno printErrnoMsg(int sock, Errno err, StripeGroup *sgP)
{
  if (sock == -1 || err == E_OK)
    return E_OK;
  if (err == 225 || err == 229)
  {
    const ErrnoMsg *m = findErrnoMsg(err);
    Errno rc = eprintf(sock, kSet, m->number, m->text);
    // Then why: the first error the file system's recovery met, kept by
    // its manager here.
    const char *step = nullptr;
    const Errno why = sgP != nullptr && sgRecoveryErrHookP != nullptr ? sgRecoveryErrHookP(sgP, &step) : E_OK;
    if (rc != E_OK || why == E_OK || why == 225)
      return rc;
    if (step != nullptr && (rc = eprintf(sock, 0, 0, "Failed step: %s.\n", step)) != E_OK)
      return rc;
    return printErrnoMsg(sock, why, sgP);
  }
  if (err == E_PANIC)
  {
    // A stripe group is only given where the stripe group library set its
    // hooks; without them the message is the one of no file system.
    if (sgPanicReasonHookP == nullptr)
      sgP = nullptr;
    bool shownBefore = sgP != nullptr && sgPanicMsgPrintedHookP(sgP);
    const Errno reason = sgP != nullptr ? sgPanicReasonHookP(sgP) : E_OK;
    if (sgP != nullptr && !shownBefore && reason != 0 && reason != E_PANIC)
    {
      Errno rc = printErrnoMsg(sock, reason, nullptr);
      if (rc != E_OK)
        return rc;
      sgSetPanicMsgPrintedHookP(sgP);
    }
    const ErrnoMsg &m = shownBefore ? panicShown : (sgP != nullptr && sgMountedHereHookP(sgP)) ? panicMounted : panicOther;
    return eprintf(sock, kSet, m.number, m.text);
  }
  const ErrnoMsg *m = findErrnoMsg(err);
  if (m != nullptr)
  {
    if (err == 247)
      return printText(sock, m->number, "Too many nodes in cluster (max %d) or file system (max %d).\n",
                       kMaxNodes, kMaxNodes);
    return eprintf(sock, kSet, m->number, m->text);
  }
  char *text = nullptr;
  if (get_strerror(sock, KovaToSystemErrno(err), &text) == E_OK)
  {
    Errno rc = eprintf(sock, 0, 0, "%s\n", text);
    free(text);
    return rc;
  }
  return printText(sock, 344, "Error code %d\n", err);
}
