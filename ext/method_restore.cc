// SnapIndex::syncToLocal: restoring a snapshot, or parts of it, to local paths.
#include <string>
#include <vector>

#include "php_glue.h"
#include "restore/restore.h"
#include "restore_params.h"
#include "snap_index.h"

using namespace zud;

ZEND_METHOD(SnapIndex, syncToLocal) {
  HashTable* sync_params = nullptr;
  char* source_path = nullptr;
  size_t source_path_len = 0;
  char* snap_name = nullptr;
  size_t snap_name_len = 0;
  if (!ZUD_PARSE_PARAMETERS("hss", &sync_params, &source_path, &source_path_len, &snap_name,
                            &snap_name_len)) {
    return;
  }
  SynctolocalParams params{sync_params, source_path, source_path_len, snap_name, snap_name_len};
  if (!is_valid_synctolocal_params(params)) RETURN_NULL();
  // Reads the array without checking types, so it must stay behind is_valid_synctolocal_params.
  // The two checks below work on these copies.
  std::vector<RestoreItem> items = restore_items_from(sync_params);
  if (!has_nul_free_paths(params, items)) RETURN_NULL();
  if (!is_restore_inside_snapshot(params, items)) RETURN_NULL();
  SnapIndexState* state = zud_connected_state(ZEND_THIS);
  if (state == nullptr) RETURN_NULL();

  zud_begin_operation();
  const std::string snap(params.snap_name_view());
  // A failed hash check ends the call before sync_to_local has started on any item.
  zud::Status hash =
      is_snapshot_hash_ok(state->index_client(), state->snapshot_hash, snap, state->logger);
  if (!hash.ok()) {
    zud_throw_status(hash);
    RETURN_NULL();
  }
  bool items_ran = false;
  zud::Status outcome =
      sync_to_local(*state, std::string(params.source_path_view()), snap, items, &items_ran);
  if (outcome.ok()) RETURN_NULL();
  // A status that is not ok but also not an error raises nothing here. The return value is then
  // all the script sees: false when sync_to_local set items_ran, null when it did not.
  zud_throw_status(outcome);
  if (items_ran) RETURN_FALSE;
  RETURN_NULL();
}
