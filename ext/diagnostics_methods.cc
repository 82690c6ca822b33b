// SnapIndex::getUsage, printFull and printSnap: read-only reports over the
// object's connection.  A listing whose exchange fails raises its message.  The print methods write to the C stdio stdout, outside
// the script's output buffering; the stream is not flushed here.
#include <cstdio>

#include "browse/diagnostics.h"
#include "php_glue.h"
#include "snap_index.h"

using namespace zud;

ZEND_METHOD(SnapIndex, getUsage) {
  if (!ZUD_PARSE_PARAMETERS_NONE()) return;
  SnapIndexState* st = zud_connected_state(ZEND_THIS);
  if (st == nullptr) return;
  Result<int64_t> usage = try_get_usage(st->index_client());
  if (!usage.ok()) {
    zud_throw_status(usage.status());
    return;
  }
  RETURN_LONG(static_cast<zend_long>(usage.value()));
}

ZEND_METHOD(SnapIndex, printFull) {
  (void)return_value;
  if (!ZUD_PARSE_PARAMETERS_NONE()) return;
  SnapIndexState* st = zud_connected_state(ZEND_THIS);
  if (st == nullptr) return;
  zud_throw_status(print_full_meta(st->index_client(), stdout));
}

ZEND_METHOD(SnapIndex, printSnap) {
  (void)return_value;
  char* snap_name = nullptr;
  size_t snap_name_len = 0;
  if (!ZUD_PARSE_PARAMETERS("s", &snap_name, &snap_name_len)) return;
  SnapIndexState* st = zud_connected_state(ZEND_THIS);
  if (st == nullptr) return;
  zud_throw_status(
      print_snap_meta(st->index_client(), std::string(snap_name, snap_name_len), stdout));
}
