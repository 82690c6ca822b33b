// Snapshot maintenance: SnapIndex::removeSnap and importSnap, and the static
// database transfers exportDB and importDB.
#include <memory>
#include <string>

#include "maintenance/db_transfer.h"
#include "base/logger.h"
#include "path_args.h"
#include "php_glue.h"
#include "snap_index.h"
#include "maintenance/snapshot_import.h"
#include "maintenance/snapshot_removal.h"

using namespace zud;

namespace {

// exportDB and importDB: a directory, then optionally a log file and its
// verbosity (default 10; absent log file: nothing is logged).
struct DbTransferParams {
  char* dir = nullptr;
  size_t dir_len = 0;
  char* log_file_name = nullptr;
  size_t log_file_name_len = 0;
  zend_long log_verbosity_level = KI_LOG_DEFAULT;
};

// The run's own logger: without a log file nothing is written.  Null after
// raising "Unable to initate logger" or "Unable to set logger" (*set_failed).
std::unique_ptr<Logger> make_transfer_logger(const DbTransferParams& p, bool* set_failed) {
  *set_failed = false;
  std::unique_ptr<Logger> logger = logger_init();
  if (!logger) {
    zud_throw_message("Unable to initate logger");
    return nullptr;
  }
  if (p.log_file_name != nullptr &&
      !logger_set_file(logger.get(), std::string(p.log_file_name, p.log_file_name_len),
                       static_cast<int>(p.log_verbosity_level))) {
    zud_throw_message("Unable to set logger");
    *set_failed = true;
    return nullptr;
  }
  return logger;
}

}  // namespace

ZEND_METHOD(SnapIndex, removeSnap) {
  char* source_path = nullptr;
  size_t source_path_len = 0;
  char* snap_name = nullptr;
  size_t snap_name_len = 0;
  bool cleanup = true;
  if (!ZUD_PARSE_PARAMETERS("ss|b", &source_path, &source_path_len, &snap_name, &snap_name_len,
                            &cleanup)) {
    return;
  }
  RemoveSnapParams params{std::string(source_path, source_path_len),
                          std::string(snap_name, snap_name_len), cleanup};
  zud::Status valid = is_valid_removesnap_params(params);
  if (!valid.ok()) {
    zud_throw_status(valid);
    RETURN_NULL();
  }
  if (!is_nul_free("source_path", params.source_path)) RETURN_NULL();
  SnapIndexState* st = zud_connected_state(ZEND_THIS);
  if (st == nullptr) RETURN_NULL();

  zud_begin_operation();
  RemoveSnapOutcome outcome = remove_snap(*st, params);
  zud_throw_status(outcome.status);
  if (outcome.result == RemoveSnapResult::kTrue) RETURN_TRUE;
  if (outcome.result == RemoveSnapResult::kFalse) RETURN_FALSE;
  RETURN_NULL();
}

ZEND_METHOD(SnapIndex, importSnap) {
  char* file_path = nullptr;
  size_t file_path_len = 0;
  char* snap_name = nullptr;
  size_t snap_name_len = 0;
  if (!ZUD_PARSE_PARAMETERS("ss", &file_path, &file_path_len, &snap_name, &snap_name_len)) {
    return;
  }
  ImportSnapParams params{std::string(file_path, file_path_len),
                          std::string(snap_name, snap_name_len)};
  zud::Status valid = is_valid_importsnap_params(params);
  if (!valid.ok()) {
    zud_throw_status(valid);
    RETURN_NULL();
  }
  if (!is_nul_free("file_path", params.file_path)) RETURN_NULL();
  SnapIndexState* st = zud_connected_state(ZEND_THIS);
  if (st == nullptr) RETURN_NULL();

  zud_begin_operation();
  // The plug-in loader's failure first, so that it becomes the previous
  // exception of the import's own.
  ImportSnapOutcome outcome = import_snap_from_destination(*st, params);
  zud_throw_status(outcome.plugin_status);
  zud_throw_status(outcome.status);
  RETURN_NULL();
}

namespace {

// What exportDB and importDB share once their arguments are parsed: the
// temporary logger, a fresh error slot, the transfer, the script's result.
void run_db_transfer(const DbTransferParams& p, const char* dir_name,
                     zud::Status (*transfer)(const std::string&, Logger*), zval* return_value) {
  if (!is_nul_free(dir_name, std::string_view(p.dir, p.dir_len)) ||
      (p.log_file_name != nullptr &&
       !is_nul_free("log_file_name", std::string_view(p.log_file_name, p.log_file_name_len)))) {
    RETVAL_NULL();
    return;
  }
  bool set_failed = false;
  std::unique_ptr<Logger> logger = make_transfer_logger(p, &set_failed);
  if (!logger) {
    if (set_failed) {
      RETVAL_FALSE;
    } else {
      RETVAL_NULL();
    }
    return;
  }
  zud_begin_operation();
  zud_throw_status(transfer(std::string(p.dir, p.dir_len), logger.get()));
  RETVAL_NULL();
}

}  // namespace

ZEND_METHOD(SnapIndex, exportDB) {
  DbTransferParams p;
  if (!ZUD_PARSE_PARAMETERS("s|sl", &p.dir, &p.dir_len, &p.log_file_name, &p.log_file_name_len,
                            &p.log_verbosity_level)) {
    return;
  }
  run_db_transfer(p, "export_path", export_db, return_value);
}

ZEND_METHOD(SnapIndex, importDB) {
  DbTransferParams p;
  if (!ZUD_PARSE_PARAMETERS("s|sl", &p.dir, &p.dir_len, &p.log_file_name, &p.log_file_name_len,
                            &p.log_verbosity_level)) {
    return;
  }
  run_db_transfer(p, "import_path", import_db, return_value);
}
