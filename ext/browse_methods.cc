// SnapIndex::getFileStat and SnapIndex::listDir: reading one entry or one
// directory of a snapshot over the object's connection.  A lookup whose
// exchange fails raises the failure; a listing never yields the directory
// being listed.
#include <mutex>
#include <string>

#include "browse/browse.h"
#include "facade/snap_index.h"
#include "path_args.h"
#include "php_glue.h"
#include "snap_index.h"
#include "snap_iter.h"

using namespace zud;

namespace {

// The three string arguments both methods take ("sss").
struct BrowseParams {
  // Filled by zend_parse_parameters with pointers into the caller's PHP strings: they are
  // borrowed, not owned, and good only while the method runs. Whatever must last longer is copied
  // into a std::string first.
  char* file_path = nullptr;
  size_t file_path_len = 0;
  char* path = nullptr;
  size_t path_len = 0;
  char* snap_name = nullptr;
  size_t snap_name_len = 0;

  std::string_view file_path_view() const { return {file_path, file_path_len}; }
  std::string_view path_view() const { return {path, path_len}; }
  std::string_view snap_name_view() const { return {snap_name, snap_name_len}; }
};
using GetfilestatParams = BrowseParams;
using ListdirParams = BrowseParams;

// The status is handed on unconditionally because zud_throw_status ignores one that is not an
// error. The && chain then stops at the first failure, so a call with several bad arguments raises
// for one of them, not for each.
bool is_valid_browse_params(const BrowseParams& p) {
  zud::Status status = validate_browse_args(p.file_path_view(), p.path_view(), p.snap_name_view());
  zud_throw_status(status);
  return status.ok() && is_nul_free("file_path", p.file_path_view()) &&
         is_nul_free("path", p.path_view());
}

bool is_valid_getfilestat_params(const GetfilestatParams& p) { return is_valid_browse_params(p); }
bool is_valid_listdir_params(const ListdirParams& p) { return is_valid_browse_params(p); }

}  // namespace

ZEND_METHOD(SnapIndex, getFileStat) {
  GetfilestatParams p;
  if (!ZUD_PARSE_PARAMETERS("sss", &p.file_path, &p.file_path_len, &p.path, &p.path_len,
                            &p.snap_name, &p.snap_name_len)) {
    return;
  }
  if (!is_valid_getfilestat_params(p)) RETURN_NULL();
  SnapIndexState* st = zud_connected_state(ZEND_THIS);
  if (st == nullptr) RETURN_NULL();

  // Only the byte count of path goes in, not its text, so this call cannot tell by itself whether
  // file_path begins with path.
  std::string source = snap_relative_path(p.file_path_view(), p.path_len);
  // Local to this call, so it orders nothing between separate getFileStat calls.
  std::mutex lookup_mutex;
  Result<std::unique_ptr<SnapMetaEntry>> found = try_get_snap_meta_entry(
      st->index_client(), source, std::string(p.snap_name_view()), &lookup_mutex);
  if (!found.ok()) {
    zud_throw_status(found.status());
    RETURN_NULL();
  }
  std::unique_ptr<SnapMetaEntry> entry = found.take();
  // The exchange succeeded but gave no entry: the script gets null without an exception, which
  // tells this case apart from the failure above.
  if (!entry) RETURN_NULL();
  build_snap_data_from_entry(return_value, std::move(entry), std::string(p.path_view()));
}

ZEND_METHOD(SnapIndex, listDir) {
  ListdirParams p;
  if (!ZUD_PARSE_PARAMETERS("sss", &p.file_path, &p.file_path_len, &p.path, &p.path_len,
                            &p.snap_name, &p.snap_name_len)) {
    return;
  }
  if (!is_valid_listdir_params(p)) RETURN_NULL();
  SnapIndexState* st = zud_connected_state(ZEND_THIS);
  if (st == nullptr) RETURN_NULL();

  std::string snap_name(p.snap_name_view());
  const std::string dir = snap_relative_path(p.file_path_view(), p.path_len);
  // Opened before the result object exists, so a failed listing leaves nothing half-built in
  // return_value.
  Result<std::unique_ptr<SnapMetaIterator>> opened = open_listing(st->index_client(), snap_name, dir);
  if (!opened.ok()) {
    zud_throw_status(opened.status());
    RETURN_NULL();
  }
  std::unique_ptr<SnapMetaIterator> listing = opened.take();
  object_init_ex(return_value, zudurivi_snap_iter_ce);
  // The iterator object outlives this call. It therefore takes over the listing, copies of the
  // strings and a client handle from shared_client_dup instead of the raw st->client. It must come
  // after object_init_ex, which creates the object being filled.
  init_zudurivi_snap_iter_instance(return_value, shared_client_dup(st->client), std::move(listing),
                                   std::string(p.path_view()), snap_name);
}
