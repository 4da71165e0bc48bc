/* The data-management calls as a data-management application sees them:
 * the standard's names and types, in the byte layouts of this system.  A
 * library for the tests only (the system ships none): each call packs its
 * arguments into the block the module reads and sends control command 102
 * on "/dev/ss0".  Calls return 0 (or their documented value) on success
 * and -1 with errno on failure.
 */
#ifndef TESTS_DMAPI_DMAPI_H
#define TESTS_DMAPI_DMAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t dm_sessid_t;
typedef int64_t dm_off_t;
typedef uint64_t dm_size_t;
typedef uint64_t dm_ino_t;
typedef uint32_t dm_igen_t;
typedef uint64_t dm_fsid_t;
typedef uint32_t dm_eventset_t;  /* bit t-1 for event type t */
typedef uint32_t dm_boolean_t;

/* A token: four 32-bit words, 8-aligned where a block holds one. */
typedef struct
{
  uint32_t word[4];
} __attribute__((aligned(8))) dm_token_t;
_Static_assert(sizeof(dm_token_t) == 16, "dm_token_t");

#define DM_NO_SESSION ((dm_sessid_t)0)
#define DM_NO_TOKEN ((dm_token_t){{0, 0, 0, 0}})
#define DM_INVALID_TOKEN ((dm_token_t){{0, 0, 1, 0}})
#define DM_GLOBAL_HANP ((void *)(intptr_t)-3)
#define DM_GLOBAL_HLEN ((size_t)0)
#define DM_INVALID_HANP ((void *)(intptr_t)-1)
#define DM_INVALID_HLEN ((size_t)0)
#define DM_SESSION_INFO_LEN 256
#define DM_HANDLE_STORAGE 20

typedef enum
{
  DM_EVENT_INVALID = 0,
  DM_EVENT_CLOSE, DM_EVENT_MOUNT, DM_EVENT_PREUNMOUNT, DM_EVENT_UNMOUNT, DM_EVENT_NOSPACE,
  DM_EVENT_DEBUT, DM_EVENT_CREATE, DM_EVENT_POSTCREATE, DM_EVENT_REMOVE, DM_EVENT_POSTREMOVE,
  DM_EVENT_RENAME, DM_EVENT_POSTRENAME, DM_EVENT_SYMLINK, DM_EVENT_POSTSYMLINK, DM_EVENT_LINK,
  DM_EVENT_POSTLINK, DM_EVENT_READ, DM_EVENT_WRITE, DM_EVENT_TRUNCATE, DM_EVENT_ATTRIBUTE,
  DM_EVENT_CANCEL, DM_EVENT_DESTROY, DM_EVENT_USER,
  DM_EVENT_MAX
} dm_eventtype_t;
_Static_assert(DM_EVENT_USER == 23, "dm_eventtype_t");

typedef enum
{
  DM_CONFIG_INVALID = 0,
  DM_CONFIG_BULKALL, DM_CONFIG_CREATE_BY_HANDLE, DM_CONFIG_DTIME_OVERLOAD, DM_CONFIG_LEGACY,
  DM_CONFIG_LOCK_UPGRADE, DM_CONFIG_MAX_ATTR_ON_DESTROY, DM_CONFIG_MAX_ATTRIBUTE_SIZE,
  DM_CONFIG_MAX_HANDLE_SIZE, DM_CONFIG_MAX_MANAGED_REGIONS, DM_CONFIG_MAX_MESSAGE_DATA,
  DM_CONFIG_OBJ_REF, DM_CONFIG_PENDING, DM_CONFIG_PERS_ATTRIBUTES, DM_CONFIG_PERS_EVENTS,
  DM_CONFIG_PERS_INHERIT_ATTRIBS, DM_CONFIG_PERS_MANAGED_REGIONS, DM_CONFIG_PUNCH_HOLE,
  DM_CONFIG_TOTAL_ATTRIBUTE_SPACE, DM_CONFIG_WILL_RETRY,
  DM_CONFIG_MAX
} dm_config_t;
_Static_assert(DM_CONFIG_MAX_HANDLE_SIZE == 8 && DM_CONFIG_WILL_RETRY == 19, "dm_config_t");

typedef enum
{
  DM_RESP_INVALID = 0,
  DM_RESP_CONTINUE, DM_RESP_ABORT, DM_RESP_DONTCARE,
} dm_response_t;

typedef enum
{
  DM_MSGTYPE_INVALID = 0,
  DM_MSGTYPE_SYNC, DM_MSGTYPE_ASYNC,
} dm_msgtype_t;

#define DM_EV_WAIT 0x1

/* One message of a dm_get_events buffer: the next message's offset from
 * this one (0 in the last), the event's type and token, and where the
 * event's own part lies in the message. */
typedef struct
{
  uint64_t ev_next;
  uint32_t ev_type;
  uint32_t ev_token[4];
  uint32_t ev_sequence[4];
  uint32_t ev_nodeid;
  uint32_t ev_data_offset, ev_data_length;
} __attribute__((packed)) dm_eventmsg_t;
_Static_assert(sizeof(dm_eventmsg_t) == 56, "dm_eventmsg_t");

/* One call by its function number (1 to 67) and its argument block, as
 * the library sends it: the module's answer, 0 or more, or the negated
 * error number; -1 with errno when the device cannot be reached. */
long dm_call(uint32_t fn, const void *block);
/* Control command cmd with the first two words of its block, on the
 * process's connection to the control device: the module's result, or a
 * negated errno when the device cannot be reached. */
long kova_ctl_call(uint32_t cmd, uint64_t w0, uint64_t w1);

int dm_create_session(dm_sessid_t oldsid, char *sessinfop, dm_sessid_t *newsidp);
int dm_destroy_session(dm_sessid_t sid);
int dm_query_session(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp);
int dm_getall_sessions(uint32_t nelem, dm_sessid_t *sidbufp, uint32_t *nelemp);
int dm_set_disp(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_eventset_t *eventsetp,
                uint32_t maxevent);
int dm_getall_disp(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp);
int dm_set_eventlist(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_eventset_t *eventsetp,
                     uint32_t maxevent);
int dm_get_eventlist(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t nelem,
                     dm_eventset_t *eventsetp, uint32_t *nelemp);
int dm_get_mountinfo(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, size_t buflen, void *bufp,
                     size_t *rlenp);
int dm_get_config(void *hanp, size_t hlen, dm_config_t flagname, dm_size_t *retvalp);
int dm_get_config_events(void *hanp, size_t hlen, uint32_t nelem, dm_eventset_t *eventsetp,
                         uint32_t *nelemp);
int dm_make_handle(dm_fsid_t *fsidp, dm_ino_t *inop, dm_igen_t *igenp, void **hanpp, size_t *hlenp);
int dm_handle_to_fshandle(void *hanp, size_t hlen, void **fshanpp, size_t *fshlenp);
uint32_t dm_handle_hash(void *hanp, size_t hlen);
int dm_handle_to_fsid(void *hanp, size_t hlen, dm_fsid_t *fsidp);
int dm_handle_to_igen(void *hanp, size_t hlen, dm_igen_t *igenp);
int dm_handle_to_ino(void *hanp, size_t hlen, dm_ino_t *inop);
int dm_make_fshandle(dm_fsid_t *fsidp, void **hanpp, size_t *hlenp);
int dm_path_to_handle(char *path, void **hanpp, size_t *hlenp);
int dm_handle_to_path(void *dirhanp, size_t dirhlen, void *targhanp, size_t targhlen, size_t buflen, char *pathbufp,
                      size_t *rlenp);
/* versionstrpp gets the address of the library's 129-byte text. */
int dm_init_service(char **versionstrpp);
int dm_path_to_fshandle(char *path, void **hanpp, size_t *hlenp);
int dm_fd_to_handle(int fd, void **hanpp, size_t *hlenp);
/* 0 when equal, else 1 or -1 (or the positive code of a failed check). */
int dm_handle_cmp(void *hanp1, size_t hlen1, void *hanp2, size_t hlen2);
dm_boolean_t dm_handle_is_valid(void *hanp, size_t hlen);
void dm_handle_free(void *hanp, size_t hlen);
int dm_get_events(dm_sessid_t sid, uint32_t maxmsgs, uint32_t flags, size_t buflen, void *bufp, size_t *rlenp);
int dm_respond_event(dm_sessid_t sid, dm_token_t token, dm_response_t response, int reterror, size_t buflen,
                     void *respbufp);
int dm_find_eventmsg(dm_sessid_t sid, dm_token_t token, size_t buflen, void *bufp, size_t *rlenp);
int dm_create_userevent(dm_sessid_t sid, size_t msglen, void *msgdatap, dm_token_t *tokenp);
int dm_getall_tokens(dm_sessid_t sid, uint32_t nelem, dm_token_t *tokenbufp, uint32_t *nelemp);
int dm_move_event(dm_sessid_t srcsid, dm_token_t token, dm_sessid_t targetsid, dm_token_t *rtokenp);
/* A synchronous message waits for the session's answer: its return code
 * is the call's error. */
int dm_send_msg(dm_sessid_t targetsid, dm_msgtype_t msgtype, size_t buflen, void *bufp);

/* ---- One file's DM attributes, regions and file attributes (dmapifile.c) */

#define DM_ATTR_NAME_SIZE 8
typedef struct
{
  unsigned char an_chars[DM_ATTR_NAME_SIZE];
} dm_attrname_t;

/* One record of the dm_getall_dmattr list. */
typedef struct
{
  uint32_t al_next;  /* distance to the next record, 0 in the last */
  uint32_t al_pad;
  dm_attrname_t al_name;
  uint32_t al_offset, al_length; /* the value, from the record's start */
} dm_attrlist_t;
_Static_assert(sizeof(dm_attrlist_t) == 24, "dm_attrlist_t");

#define DM_REGION_NOEVENT 0x0
#define DM_REGION_READ 0x1
#define DM_REGION_WRITE 0x2
#define DM_REGION_TRUNCATE 0x4
typedef struct
{
  dm_off_t rg_offset;
  dm_size_t rg_size;
  uint32_t rg_flags;
  uint32_t rg_pad;
} dm_region_t;
_Static_assert(sizeof(dm_region_t) == 24, "dm_region_t");

typedef struct
{
  uint32_t fa_mode, fa_uid, fa_gid, fa_pad;
  int64_t fa_atime, fa_mtime, fa_ctime, fa_dtime;
  int64_t fa_size;
} dm_fileattr_t;
_Static_assert(sizeof(dm_fileattr_t) == 56, "dm_fileattr_t");

/* The stat record of dm_get_fileattr (128 bytes, host order). */
typedef struct
{
  uint32_t vd_offset, vd_length;
} dm_vardata_t;
typedef struct
{
  int64_t dt_link;
  dm_vardata_t dt_handle, dt_name;
  uint32_t dt_emask, dt_nevents;
  int32_t dt_pers, dt_pmanreg;
  int32_t dt_dtime;
  uint32_t dt_change;
  uint64_t dt_dev, dt_ino;
  uint32_t dt_mode, dt_nlink, dt_uid, dt_gid;
  uint64_t dt_rdev, dt_size;
  int32_t dt_atime, dt_mtime, dt_ctime;
  uint32_t dt_blksize;
  uint64_t dt_blocks;
  int32_t dt_qattr1, dt_qattr2;
} dm_stat_t;
_Static_assert(sizeof(dm_stat_t) == 128, "dm_stat_t");
_Static_assert(offsetof(dm_stat_t, dt_dtime) == 40 && offsetof(dm_stat_t, dt_dev) == 48, "dm_stat_t offsets");
_Static_assert(offsetof(dm_stat_t, dt_size) == 88 && offsetof(dm_stat_t, dt_qattr1) == 120, "dm_stat_t tail");

#define DM_AT_ATIME 0x1
#define DM_AT_CFLAG 0x2
#define DM_AT_CTIME 0x4
#define DM_AT_DTIME 0x8
#define DM_AT_EMASK 0x10
#define DM_AT_GID 0x20
#define DM_AT_HANDLE 0x40
#define DM_AT_MODE 0x80
#define DM_AT_MTIME 0x100
#define DM_AT_PATTR 0x200
#define DM_AT_PMANR 0x400
#define DM_AT_SIZE 0x800
#define DM_AT_STAT 0x1000
#define DM_AT_UID 0x2000

int dm_set_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_attrname_t *attrnamep, int setdtime,
                  size_t buflen, void *bufp);
int dm_get_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_attrname_t *attrnamep,
                  size_t buflen, void *bufp, size_t *rlenp);
int dm_remove_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, int setdtime,
                     dm_attrname_t *attrnamep);
int dm_getall_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, size_t buflen, void *bufp,
                     size_t *rlenp);
int dm_set_region(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t nelem, dm_region_t *regbufp,
                  dm_boolean_t *exactflagp);
int dm_get_region(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t nelem, dm_region_t *regbufp,
                  uint32_t *nelemp);
int dm_set_fileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t mask, dm_fileattr_t *attrp);
int dm_get_fileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t mask, dm_stat_t *statp);
int dm_sync_by_handle(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token);
int dm_set_return_on_destroy(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_attrname_t *attrnamep,
                             dm_boolean_t enable);

/* Access rights through an event's token. */
typedef uint32_t dm_right_t;
#define DM_RIGHT_NULL 0
#define DM_RIGHT_SHARED 1
#define DM_RIGHT_EXCL 2
#define DM_RR_WAIT 0x1
int dm_request_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t flags, dm_right_t right);
int dm_query_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_right_t *rightp);
int dm_upgrade_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token);
int dm_downgrade_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token);
int dm_release_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token);

/* ---- Invisible I/O and holes (dmapidata.c) */

typedef int64_t dm_ssize_t;
/* Bit 0 of dm_write_invis's flags: the bytes are on disk on return. */
#define DM_WRITE_SYNC 0x1

/* The bytes moved, or -1 with errno.  No event is raised and the file's
 * times stay as they were. */
dm_ssize_t dm_read_invis(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off, dm_size_t len,
                         void *bufp);
dm_ssize_t dm_write_invis(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, int flags, dm_off_t off,
                          dm_size_t len, void *bufp);
/* The range a punch of [off, off + len) frees (here: that range). */
int dm_probe_hole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off, dm_size_t len,
                  dm_off_t *roffp, dm_size_t *rlenp);
/* Frees the blocks of [off, off + len) (a length of 0: to the end of the
 * file); the size stays. */
int dm_punch_hole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off, dm_size_t len);

/* ---- Scans and allocation information (dmapiscan.c) ---------------------
 * A cookie (dm_attrloc_t) the caller keeps: -1 starts, 0 is the end. */
typedef int64_t dm_attrloc_t;

#define DM_EXTENT_RES 1
#define DM_EXTENT_HOLE 2
typedef struct
{
  uint32_t ex_type;
  uint32_t ex_pad;
  dm_off_t ex_offset;
  dm_size_t ex_length;
} dm_extent_t;
_Static_assert(sizeof(dm_extent_t) == 24, "dm_extent_t");

int dm_init_attrloc(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_attrloc_t *locp);
int dm_get_allocinfo(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t *offp, uint32_t nelem,
                     dm_extent_t *extentp, uint32_t *nelemp);
int dm_get_bulkattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t mask, dm_attrloc_t *locp,
                    size_t buflen, void *bufp, size_t *rlenp);
int dm_get_bulkall(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t mask,
                   dm_attrname_t *attrnamep, dm_attrloc_t *locp, size_t buflen, void *bufp, size_t *rlenp);
int dm_get_dirattrs(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t mask, dm_attrloc_t *locp,
                    size_t buflen, void *bufp, size_t *rlenp);

#ifdef __cplusplus
}
#endif

#endif
