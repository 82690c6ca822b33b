// SnapIndex::listSnaps: the account's snapshots, each as ['name' => ..., 'hash' => ...],
// in the index's order.  A failed exchange raises instead of answering an
// empty array, so a script never mistakes a lost connection for an account
// without snapshots.
#include <vector>

#include "php_glue.h"
#include "snap_index.h"
#include "browse/snapshot_list.h"

using namespace zud;

namespace {

void add_listing(zval* list, const SnapshotListing& snap) {
  zval row;
  array_init_size(&row, 2);
  add_assoc_stringl(&row, "name", snap.name.data(), snap.name.size());
  add_assoc_stringl(&row, "hash", snap.hash.data(), snap.hash.size());
  add_next_index_zval(list, &row);
}

}  // namespace

ZEND_METHOD(SnapIndex, listSnaps) {
  if (!ZUD_PARSE_PARAMETERS_NONE()) return;
  SnapIndexState* st = zud_constructed_state(ZEND_THIS);
  if (st == nullptr) return;
  std::vector<SnapshotListing> snaps;
  zud::Status status = list_snapshots(st->index_client(), &snaps);
  if (!status.ok()) {
    zud_throw_status(status);
    return;
  }
  array_init_size(return_value, static_cast<uint32_t>(snaps.size()));
  for (const SnapshotListing& snap : snaps) add_listing(return_value, snap);
}
