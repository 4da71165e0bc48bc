// The DMAPI function table and the dispatcher of control command 102
// (see kxDmCall.h): one row per function number, in the alphabetical
// order of the functions, with its argument block's layout.
#include "qx/kernext/kxDmCall.h"

#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/kxHandlers.h"

namespace {

#define RF brix_dm_refused
// The prefix form: the record's address, then 8-byte fields.
const dmCallRow dmCallTable[DM_CALL_MAX] = {
  {"dm_clear_inherit", "SPPTP", 0, 2, RF},
  {"dm_create_by_handle", "SPPTPPP", 0, 2, RF},
  {"dm_create_session", "SPP", 1, 0, brix_dm_create_session},
  {"dm_create_userevent", "SPPP", 1, 0, brix_dm_create_userevent},
  {"dm_destroy_session", "S", 1, 0, brix_dm_destroy_session},
  {"dm_downgrade_right", "SPPT", 1, 2, brix_dm_downgrade_right},
  {"dm_fd_to_handle", "IPPP", 1, 0, brix_dm_fd_to_handle},
  {"dm_find_eventmsg", "STPPP", 1, 0, brix_dm_find_eventmsg},
  {"dm_get_allocinfo", "XPPPP", 1, 1, brix_dm_get_allocinfo},
  {"dm_get_bulkall", "XPPPPPP", 1, 1, brix_dm_get_bulkall},
  {"dm_get_bulkattr", "XPPPPP", 1, 1, brix_dm_get_bulkattr},
  {"dm_get_config", "PPIP", 1, 0, brix_dm_get_config},
  {"dm_get_config_events", "PPIPP", 1, 0, brix_dm_get_config_events},
  {"dm_get_dirattrs", "XPPPPP", 1, 1, brix_dm_get_dirattrs},
  {"dm_get_dmattr", "XPPPP", 1, 1, brix_dm_get_dmattr},
  {"dm_get_eventlist", "XPPP", 1, 1, brix_dm_get_eventlist},
  {"dm_get_events", "SIIPPP", 1, 0, brix_dm_get_events},
  {"dm_get_fileattr", "SPPTIP", 1, 1, brix_dm_get_fileattr},
  {"dm_get_mountinfo", "SPPTPPP", 1, 1, brix_dm_get_mountinfo},
  {"dm_get_region", "SPPTIPP", 1, 1, brix_dm_get_region},
  {"dm_getall_disp", "SPPP", 1, 0, brix_dm_getall_disp},
  {"dm_getall_dmattr", "SPPTPPP", 1, 1, brix_dm_getall_dmattr},
  {"dm_getall_inherit", "SPPTIPP", 0, 1, RF},
  {"dm_getall_sessions", "IPP", 1, 0, brix_dm_getall_sessions},
  {"dm_getall_tokens", "SIPP", 1, 0, brix_dm_getall_tokens},
  {"dm_handle_cmp", "PPPP", 1, 0, brix_dm_handle_cmp},
  {"dm_handle_free", "PP", 1, 0, brix_dm_handle_free},
  {"dm_handle_hash", "PP", 1, 0, brix_dm_handle_hash},
  {"dm_handle_is_valid", "PP", 1, 0, brix_dm_handle_is_valid},
  {"dm_handle_to_fshandle", "PPPPP", 1, 0, brix_dm_handle_to_fshandle},
  {"dm_handle_to_fsid", "PPP", 1, 0, brix_dm_handle_to_fsid},
  {"dm_handle_to_igen", "PPP", 1, 0, brix_dm_handle_to_igen},
  {"dm_handle_to_ino", "PPP", 1, 0, brix_dm_handle_to_ino},
  {"dm_handle_to_path", "PPPPPPP", 1, 0, brix_dm_handle_to_path},
  {"dm_init_attrloc", "SPPTP", 1, 1, brix_dm_init_attrloc},
  {"dm_init_service", "PP", 1, 0, brix_dm_init_service},
  {"dm_make_fshandle", "PPPP", 1, 0, brix_dm_make_fshandle},
  {"dm_make_handle", "PPPPPP", 1, 0, brix_dm_make_handle},
  {"dm_mkdir_by_handle", "SPPTPP", 0, 2, RF},
  {"dm_move_event", "STSP", 1, 0, brix_dm_move_event},
  {"dm_obj_ref_hold", "STPP", 0, 0, RF},
  {"dm_obj_ref_query", "STPP", 0, 0, RF},
  {"dm_obj_ref_rele", "STPP", 0, 0, RF},
  {"dm_path_to_fshandle", "PPPP", 1, 0, brix_dm_path_to_fshandle},
  {"dm_path_to_handle", "PPPP", 1, 0, brix_dm_path_to_handle},
  {"dm_pending", "STP", 0, 0, RF},
  {"dm_probe_hole", "XOOPP", 1, 1, brix_dm_probe_hole},
  {"dm_punch_hole", "XOO", 1, 2, brix_dm_punch_hole},
  {"dm_query_right", "SPPTP", 1, 0, brix_dm_query_right},
  {"dm_query_session", "SPPP", 1, 0, brix_dm_query_session},
  {"dm_read_invis", "XOOPP", 1, 1, brix_dm_read_invis},
  {"dm_release_right", "SPPT", 1, 0, brix_dm_release_right},
  {"dm_remove_dmattr", "SPPTIP", 1, 2, brix_dm_remove_dmattr},
  {"dm_request_right", "SPPTII", 1, 0, brix_dm_request_right},
  {"dm_respond_event", "STIIPP", 1, 0, brix_dm_respond_event},
  {"dm_send_msg", "SIPP", 1, 0, brix_dm_send_msg},
  {"dm_set_disp", "SPPTPI", 1, 2, brix_dm_set_disp},
  {"dm_set_dmattr", "XPPPP", 1, 2, brix_dm_set_dmattr},
  {"dm_set_eventlist", "SPPTPI", 1, 2, brix_dm_set_eventlist},
  {"dm_set_fileattr", "SPPTIP", 1, 2, brix_dm_set_fileattr},
  {"dm_set_inherit", "SPPTPI", 0, 2, RF},
  {"dm_set_region", "SPPTIPP", 1, 2, brix_dm_set_region},
  {"dm_set_return_on_destroy", "SPPTPI", 1, 2, brix_dm_set_return_on_destroy},
  {"dm_symlink_by_handle", "XPPPP", 0, 2, RF},
  {"dm_sync_by_handle", "SPPT", 1, 2, brix_dm_sync_by_handle},
  {"dm_upgrade_right", "SPPT", 1, 1, brix_dm_upgrade_right},
  {"dm_write_invis", "XIOOPP", 1, 2, brix_dm_write_invis},
};
#undef RF

// The largest block a layout gives (ten 16-byte fields).
const uint32_t kMaxBlockBytes = 16 * DM_CALL_MAX_ARGS;

}  // namespace

const dmCallRow *dmCallRowOf(uint32_t fn)
{
  return fn >= 1 && fn <= DM_CALL_MAX ? &dmCallTable[fn - 1] : nullptr;
}

uint32_t dmCallNumber(const dmCallRow &row)
{
  return static_cast<uint32_t>(&row - dmCallTable) + 1;
}

bool dmCallLayout(const char *layout, uint32_t *offsets, int *nFields, uint32_t *blockBytes)
{
  uint32_t at = 0;
  int n = 0;
  for (const char *c = layout; *c != '\0'; c++, n++)
  {
    uint32_t size;
    switch (*c)
    {
      case 'I': size = 4; break;
      case 'S': case 'P': case 'O': case 'X': size = 8; break;
      case 'T': size = 16; break;
      default: return false;
    }
    if (n >= DM_CALL_MAX_ARGS)
      return false;
    const uint32_t align = size < 8 ? size : 8;
    at = (at + align - 1) / align * align;
    offsets[n] = at;
    at += size;
  }
  *nFields = n;
  *blockBytes = (at + 7) / 8 * 8;
  return true;
}

// The function number and the caller's address of its argument block.
// Numbers that name no function answer ENOSYS, as the refused ones do: a
// program built for another interface learns that the call is not there.
int kxDmApiCall(kxWord fnW, kxWord blockW)
{
  const dmCallRow *rowP = dmCallRowOf(static_cast<uint32_t>(fnW));
  if (rowP == nullptr || fnW > 0xFFFFFFFFul)
    return -ENOSYS;
  if (rowP->entry == brix_dm_refused)
    return rowP->entry(*rowP, nullptr);

  uint32_t offsets[DM_CALL_MAX_ARGS];
  int n = 0;
  uint32_t bytes = 0;
  if (!dmCallLayout(rowP->layout, offsets, &n, &bytes) || bytes > kMaxBlockBytes)
    return -EINVAL;
  const uint64_t blockAddr = static_cast<uint64_t>(blockW);
  uint8_t block[kMaxBlockBytes];
  int rc = blockAddr == 0 ? EFAULT : cxiCopyIn(reinterpret_cast<const void *>(blockAddr), block, bytes);
  if (rc != 0)
    return -rc;

  uint64_t args[DM_CALL_MAX_ARGS] = {};
  for (int i = 0; i < n; i++)
  {
    switch (rowP->layout[i])
    {
      case 'S': case 'T': case 'O':
        args[i] = blockAddr + offsets[i];
        break;
      case 'I': {
        uint32_t v;
        __builtin_memcpy(&v, block + offsets[i], sizeof(v));
        args[i] = v;
        break;
      }
      default:
        __builtin_memcpy(&args[i], block + offsets[i], sizeof(args[i]));
        break;
    }
  }
  return rowP->entry(*rowP, args);
}

int brix_dm_refused(const dmCallRow &, const uint64_t *)
{
  return -ENOSYS;
}
