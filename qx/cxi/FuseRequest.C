// The context of a FUSE request: its caller, credential and interrupts.
#include "qx/cxi/FuseRequest.h"

#include <algorithm>
#include <mutex>

#include "qx/cxi/CallerCred.h"
#include "qx/cxi/Context.h"
#include "qx/cxi/FuseMount.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/ModuleSlots.h"

namespace cxi {

// A slot's answer as an errno for FUSE: 1..4095, anything else is EIO.
int replyErrno(int rc)
{
  if (rc < 0)
    rc = -rc;
  return rc > 0 && rc < 4096 ? rc : EIO;
}

// The kernel interrupts a request whose caller got a signal; the module's
// interruptible waits for it then end with 4, as a kernel's would.  libfuse
// calls this with the request's own lock held, on any worker, and possibly
// once the request was answered (its func is read before the reply clears
// it), but never after the request's memory went back: the context is
// found under servedLock and only while its request is served.
void interruptServed(fuse_req_t req, void *data)
{
  HostMount *m = static_cast<HostMount *>(data);
  std::lock_guard<std::mutex> g(m->servedLock);
  auto it = m->served.find(req);
  if (it != m->served.end())
    it->second->interrupt();
}

thread_local int RequestScope::workerTid = 0;
thread_local bool RequestScope::servingNow = false;
thread_local const HostMount *RequestScope::servedMount = nullptr;
thread_local uint64_t RequestScope::dropsAtStart = 0;
thread_local uint64_t RequestScope::writtenNode = 0;

// How long the kernel may keep what the request this thread serves on m
// answers: longSeconds, or kRacedSeconds when the module dropped what it
// caches of a node meanwhile (its word may have come before the kernel
// had the answer, and so found nothing to forget).  Read after the
// answer's record (FoundNames) is made.
double keptSeconds(const HostMount &m, double longSeconds)
{
  return RequestScope::droppedSinceStart(m) ? std::min(longSeconds, kRacedSeconds) : longSeconds;
}

HostMount *mountOf(fuse_req_t req)
{
  return static_cast<HostMount *>(fuse_req_userdata(req));
}

// The caller's credential as the module reads it: uid, gid, a 16-bit group
// count and pad, then every supplementary group (never cut: a missing
// group would change what the caller may do).  False when the groups
// cannot be read or do not fit the count.
bool callerCred(fuse_req_t req, std::vector<uint32_t> &cred)
{
  // Tests: groups that cannot be read.
  if (testFault("callerGroups") != 0)
    return false;
  const struct fuse_ctx *fc = fuse_req_ctx(req);
  // The groups from the calling thread's status file, read through once
  // (the library's reader opens it a second time whenever it is longer
  // than 1 KiB, as it nearly always is).
  return processCred(static_cast<pid_t>(fc->pid), fc->uid, fc->gid, cred);
}

// The superuser passes every check of an attribute change by its uid
// alone, unless its ids are remapped for another cluster's file system
// (a squashed superuser carries no groups): its groups, whose read from
// /proc costs more than the change itself, are then not read.
bool changerCred(fuse_req_t req, std::vector<uint32_t> &cred)
{
  if (fuse_req_ctx(req)->uid == 0 &&
      callModule(slot::UIDremapOn, [] { return slotOf<int (*)()>(slot::UIDremapOn)(); }) == 0)
  {
    plainCred(req, cred);
    return true;
  }
  return callerCred(req, cred);
}

// The caller's credential without its supplementary groups: enough where
// the mode bits give every caller what is asked.
void plainCred(fuse_req_t req, std::vector<uint32_t> &cred)
{
  const struct fuse_ctx *fc = fuse_req_ctx(req);
  cred.assign(3, 0);
  cred[0] = fc->uid;
  cred[1] = fc->gid;
}

// The common start of a request on one node: the node is known and,
// when the request needs it, the caller's credential read.  False once
// the refusal is replied (ESTALE for a node not known, EIO for groups
// that cannot be read).
bool startNodeRequest(fuse_req_t req, const NodeUse &use, std::vector<uint32_t> *credP)
{
  if (!use.ok)
  {
    fuse_reply_err(req, ESTALE);
    return false;
  }
  if (credP != nullptr && !callerCred(req, *credP))
  {
    fuse_reply_err(req, EIO);
    return false;
  }
  return true;
}

}  // namespace cxi
