// SnapIndex::syncToRemote: backing up local trees as a named snapshot.
#include "backup/backup.h"
#include "backup_params.h"
#include "php_glue.h"
#include "snap_index.h"

using namespace zud;

ZEND_METHOD(SnapIndex, syncToRemote) {
  (void)return_value;
  HashTable* sync_params = nullptr;
  char* source_path = nullptr;
  size_t source_path_len = 0;
  char* snap_name = nullptr;
  size_t snap_name_len = 0;
  if (!ZUD_PARSE_PARAMETERS("hss", &sync_params, &source_path, &source_path_len, &snap_name,
                            &snap_name_len)) {
    return;
  }
  // Runs before the connection is touched and before the conversion, which accepts only a
  // validated array.
  if (!is_valid_synctoremote_params(sync_params, source_path_len, snap_name_len)) return;
  SnapIndexState* state = zud_connected_state(ZEND_THIS);
  if (state == nullptr) return;

  // Destroyed when the method returns, hence on the request thread, as the snapshot item callbacks
  // it may hold require.
  SyncToRemoteParams params;
  synctoremote_params_from_php(sync_params, source_path, source_path_len, snap_name, snap_name_len,
                               &params);
  if (!has_nul_free_paths(params)) return;
  // Comes after the last check, so a refused call leaves the error slot as it was.
  zud_begin_operation();
  zud_throw_status(sync_to_remote(*state, params));
}
