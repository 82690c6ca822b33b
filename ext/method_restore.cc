// SnapIndex::syncToLocal: restoring a snapshot, or parts of it, to local paths.
#include "php_glue.h"
#include "snap_index.h"

ZEND_METHOD(SnapIndex, syncToLocal) {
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
  zud_throw_message("not implemented");
}
