/* dmtest as a small hierarchical storage manager.
 *
 *   dmtest migrate FILE STORE
 *       under an exclusive right from a user event: the file's bytes read
 *       invisibly into STORE/NAME (NAME: the file's handle in hex), the
 *       DM attribute "hsmcopy" naming the copy, a managed region over the
 *       whole file for reads, writes and truncates, and the file's blocks
 *       punched out; the size stays.  A file migrated already (it has
 *       the attribute) is left alone.
 *   dmtest serve --recall STORE
 *       a session holding the mount disposition (mount events answered
 *       at once) that brings a migrated file's bytes back from its copy
 *       when a read, write or truncate asks, under an exclusive right of
 *       the event's token (taken first, the file's attribute read under
 *       it): written invisibly, the region and the
 *       attribute removed, then the event answered CONTINUE.  A DESTROY
 *       removes the file's copy.  One line per event and per step.
 * The file system's dispositions of READ, WRITE, TRUNCATE and DESTROY
 * are given to the serving session with `dmtest disp set`.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tests/dmapi/dmapi.h"
#include "tests/dmapi/dmtesthsm.h"

#define CHUNK (1u << 20)
#define HANDLE_BYTES 16

static const dm_attrname_t copyAttr = {{'h', 's', 'm', 'c', 'o', 'p', 'y', 0}};

static unsigned char chunk[CHUNK];

static int stepFailed(const char *who, const char *step)
{
  int e = errno;
  printf("%s: %s: error %d %s\n", who, step, e, strerror(e));
  return 1;
}

/* The copy's name: the handle's 16 bytes in hexadecimal. */
static void copyName(const void *hanp, size_t hlen, char name[2 * HANDLE_BYTES + 1])
{
  const unsigned char *h = hanp;
  name[0] = '\0';
  for (size_t i = 0; i < HANDLE_BYTES && i < hlen; i++)
    sprintf(name + 2 * i, "%02x", h[i]);
}

static void copyPath(const char *store, const char *name, char *path, size_t size)
{
  snprintf(path, size, "%s/%s", store, name);
}

/* size bytes of the file read invisibly into the new file at path. */
static int copyOut(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint64_t size, const char *path)
{
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return stepFailed("migrate", path);
  uint64_t at = 0;
  int rc = 0;
  while (at < size && rc == 0)
  {
    const uint64_t ask = size - at < CHUNK ? size - at : CHUNK;
    dm_ssize_t n = dm_read_invis(sid, hanp, hlen, token, (dm_off_t)at, ask, chunk);
    if (n <= 0)
      rc = n < 0 ? stepFailed("migrate", "dm_read_invis") : (errno = EIO, stepFailed("migrate", "short file"));
    else if (write(fd, chunk, (size_t)n) != n)
      rc = stepFailed("migrate", "write of the copy");
    else
      at += (uint64_t)n;
  }
  if (rc == 0 && fsync(fd) != 0)
    rc = stepFailed("migrate", "fsync of the copy");
  close(fd);
  if (rc != 0)
    unlink(path);
  return rc;
}

/* The steps of a migration under the user event's exclusive right. */
static int migrateUnder(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, const char *file,
                        const char *store)
{
  if (dm_request_right(sid, hanp, hlen, token, DM_RR_WAIT, DM_RIGHT_EXCL) != 0)
    return stepFailed("migrate", "dm_request_right");
  // A file migrated already holds only holes where its data was: read
  // again, it would overwrite its copy with zeros.
  char held[256];
  size_t heldLen = 0;
  if (dm_get_dmattr(sid, hanp, hlen, token, (dm_attrname_t *)&copyAttr, sizeof(held), held, &heldLen) == 0)
  {
    printf("migrate: %s is migrated already\n", file);
    return 1;
  }
  if (errno != ENOENT)
    return stepFailed("migrate", "dm_get_dmattr");
  dm_stat_t st;
  if (dm_get_fileattr(sid, hanp, hlen, token, DM_AT_STAT, &st) != 0)
    return stepFailed("migrate", "dm_get_fileattr");
  char name[2 * HANDLE_BYTES + 1], path[4096];
  copyName(hanp, hlen, name);
  copyPath(store, name, path, sizeof(path));
  if (copyOut(sid, hanp, hlen, token, st.dt_size, path) != 0)
    return 1;
  if (dm_set_dmattr(sid, hanp, hlen, token, (dm_attrname_t *)&copyAttr, 0, strlen(name) + 1, name) != 0)
    return stepFailed("migrate", "dm_set_dmattr");
  dm_region_t region = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
  dm_boolean_t exact = 0;
  if (dm_set_region(sid, hanp, hlen, token, 1, &region, &exact) != 0)
    return stepFailed("migrate", "dm_set_region");
  if (dm_punch_hole(sid, hanp, hlen, token, 0, st.dt_size) != 0)
    return stepFailed("migrate", "dm_punch_hole");
  printf("migrate: %s %llu bytes to %s\n", file, (unsigned long long)st.dt_size, path);
  return 0;
}

int dmtestMigrate(const char *file, const char *store)
{
  char info[DM_SESSION_INFO_LEN + 1] = "dmtest migrate";
  dm_sessid_t sid = 0;
  if (dm_create_session(DM_NO_SESSION, info, &sid) != 0)
    return stepFailed("migrate", "dm_create_session");
  void *hanp = NULL;
  size_t hlen = 0;
  int rc = 1;
  char pathBuf[4096];
  snprintf(pathBuf, sizeof(pathBuf), "%s", file);
  if (dm_path_to_handle(pathBuf, &hanp, &hlen) != 0)
    stepFailed("migrate", "dm_path_to_handle");
  else
  {
    dm_token_t token;
    char msg[] = "migrate";
    if (dm_create_userevent(sid, sizeof(msg), msg, &token) != 0)
      stepFailed("migrate", "dm_create_userevent");
    else
    {
      rc = migrateUnder(sid, hanp, hlen, token, file, store);
      (void)dm_respond_event(sid, token, DM_RESP_CONTINUE, 0, 0, NULL);
    }
    dm_handle_free(hanp, hlen);
  }
  (void)dm_destroy_session(sid);
  return rc;
}

/* ---- Recall ------------------------------------------------------------ */

/* The copy's bytes written back invisibly under the event's token. */
static int copyBack(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, const char *path, uint64_t *bytesP)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return stepFailed("recall", path);
  int rc = 0;
  *bytesP = 0;
  for (;;)
  {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0)
      rc = stepFailed("recall", "read of the copy");
    if (n <= 0)
      break;
    dm_ssize_t w = dm_write_invis(sid, hanp, hlen, token, 0, (dm_off_t)*bytesP, (dm_size_t)n, chunk);
    if (w != n)
    {
      rc = stepFailed("recall", "dm_write_invis");
      break;
    }
    *bytesP += (uint64_t)n;
  }
  close(fd);
  return rc;
}

/* A data event's file brought back when it is migrated: 0, or the error
 * the event is answered with. */
static int recall(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, const char *store)
{
  char name[256];
  size_t rlen = 0;
  if (dm_request_right(sid, hanp, hlen, token, DM_RR_WAIT, DM_RIGHT_EXCL) != 0)
    return stepFailed("recall", "dm_request_right"), errno;
  if (dm_get_dmattr(sid, hanp, hlen, token, (dm_attrname_t *)&copyAttr, sizeof(name) - 1, name, &rlen) != 0)
    return errno == ENOENT ? 0 : (stepFailed("recall", "dm_get_dmattr"), errno);
  name[rlen < sizeof(name) ? rlen : sizeof(name) - 1] = '\0';
  if (strchr(name, '/') != NULL || name[0] == '\0' || name[0] == '.')
  {
    printf("recall: the attribute names no copy of the store\n");
    return EIO;
  }
  char path[4096];
  copyPath(store, name, path, sizeof(path));
  uint64_t bytes = 0;
  if (copyBack(sid, hanp, hlen, token, path, &bytes) != 0)
    return EIO;
  dm_boolean_t exact = 0;
  if (dm_set_region(sid, hanp, hlen, token, 0, NULL, &exact) != 0)
    return stepFailed("recall", "dm_set_region"), errno;
  if (dm_remove_dmattr(sid, hanp, hlen, token, 0, (dm_attrname_t *)&copyAttr) != 0)
    return stepFailed("recall", "dm_remove_dmattr"), errno;
  printf("recall: %llu bytes from %s\n", (unsigned long long)bytes, path);
  return 0;
}

/* The file handle whose offset and length are at `at` of the event's
 * part: false when there is none. */
static int eventHandle(const unsigned char *part, size_t partMax, size_t at, void **hanpP, size_t *hlenP)
{
  uint32_t off, len;
  if (partMax < at + 8)
    return 0;
  memcpy(&off, part + at, 4);
  memcpy(&len, part + at + 4, 4);
  if (len < HANDLE_BYTES || off >= partMax || len > partMax - off)
    return 0;
  *hanpP = (void *)(part + off);
  *hlenP = len;
  return 1;
}

static unsigned handleIno(const void *hanp)
{
  const unsigned char *h = hanp;
  return (unsigned)h[8] << 24 | (unsigned)h[9] << 16 | (unsigned)h[10] << 8 | h[11];
}

static void serveOne(dm_sessid_t sid, const unsigned char *msg, size_t max, const char *store)
{
  dm_eventmsg_t m;
  memcpy(&m, msg, sizeof(m));
  const unsigned char *part = msg + sizeof(m);
  const size_t partMax = max - sizeof(m);
  dm_token_t token;
  memcpy(&token, m.ev_token, sizeof(token));
  void *hanp = NULL;
  size_t hlen = 0;
  const int data = m.ev_type == DM_EVENT_READ || m.ev_type == DM_EVENT_WRITE || m.ev_type == DM_EVENT_TRUNCATE;
  if (data && partMax >= 24 && eventHandle(part, partMax, 0, &hanp, &hlen))
  {
    int64_t offset;
    uint64_t length;
    memcpy(&offset, part + 8, 8);
    memcpy(&length, part + 16, 8);
    printf("serve: %s ino %u offset %lld length %llu\n",
           m.ev_type == DM_EVENT_READ ? "READ" : m.ev_type == DM_EVENT_WRITE ? "WRITE" : "TRUNCATE", handleIno(hanp),
           (long long)offset, (unsigned long long)length);
    const int err = recall(sid, hanp, hlen, token, store);
    if (dm_respond_event(sid, token, err == 0 ? DM_RESP_CONTINUE : DM_RESP_ABORT, err, 0, NULL) != 0)
      stepFailed("serve", "dm_respond_event");
    return;
  }
  if (m.ev_type == DM_EVENT_DESTROY && eventHandle(part, partMax, 0, &hanp, &hlen))
  {
    char name[2 * HANDLE_BYTES + 1], path[4096];
    copyName(hanp, hlen, name);
    copyPath(store, name, path, sizeof(path));
    printf("serve: DESTROY ino %u\n", handleIno(hanp));
    if (unlink(path) == 0)
      printf("recall: removed %s\n", path);
    else if (errno != ENOENT)
      stepFailed("recall", path);
    return;
  }
  printf("serve: event %u\n", m.ev_type);
  // Mount and every other event that waits: let it go on.
  (void)dm_respond_event(sid, token, DM_RESP_CONTINUE, 0, 0, NULL);
}

int dmtestServeSession(const char *info, dm_sessid_t *sidP)
{
  char infoBuf[DM_SESSION_INFO_LEN + 1];
  snprintf(infoBuf, sizeof(infoBuf), "%s", info);
  if (dm_create_session(DM_NO_SESSION, infoBuf, sidP) != 0)
    return stepFailed("serve", "dm_create_session");
  dm_eventset_t set = 1u << (DM_EVENT_MOUNT - 1);
  if (dm_set_disp(*sidP, DM_GLOBAL_HANP, DM_GLOBAL_HLEN, DM_NO_TOKEN, &set, DM_EVENT_MAX) != 0)
    return stepFailed("serve", "dm_set_disp");
  printf("serve: session 0x%llx\n", (unsigned long long)*sidP);
  return 0;
}

int dmtestServeEvents(dm_sessid_t sid, dmtestEventFn one, const void *arg)
{
  static unsigned char buf[65536];
  for (;;)
  {
    size_t len = 0;
    if (dm_get_events(sid, 0, DM_EV_WAIT, sizeof(buf), buf, &len) != 0)
    {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return stepFailed("serve", "dm_get_events");
    }
    for (size_t at = 0; at + sizeof(dm_eventmsg_t) <= len;)
    {
      dm_eventmsg_t m;
      memcpy(&m, buf + at, sizeof(m));
      one(sid, buf + at, len - at, arg);
      if (m.ev_next == 0 || m.ev_next > len - at)
        break;
      at += m.ev_next;
    }
  }
}

static void recallOne(dm_sessid_t sid, const unsigned char *msg, size_t max, const void *store)
{
  serveOne(sid, msg, max, store);
}

int dmtestServeRecall(const char *store)
{
  dm_sessid_t sid = 0;
  if (dmtestServeSession("dmtest hsm", &sid) != 0)
    return 1;
  return dmtestServeEvents(sid, recallOne, store);
}
