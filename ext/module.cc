// The zudurivi module: its entry record, its hooks, and the Voriv\Destination
// interface.  Start-up registers ZudUrivi\SnapIterator, then
// ZudUrivi\SnapIndex (which also builds the request table), then the
// interface.  Nothing is released at shutdown; the request hooks do nothing.
#include <php.h>
#include <ext/standard/info.h>

#include "base/locations.h"
#include "snap_index.h"
#include "snap_iter.h"
#include "zudurivi_arginfo.h"

using namespace zud;

zend_class_entry* zudurivi_destination_ce = nullptr;

namespace {

// clang-format off
const zend_function_entry zudurivi_destination_methods[] = {
    ZEND_ABSTRACT_ME(Destination, copyFileToRemote, arginfo_class_Voriv_Destination_copyFileToRemote)
    ZEND_ABSTRACT_ME(Destination, copyFileToLocal, arginfo_class_Voriv_Destination_copyFileToLocal)
    ZEND_ABSTRACT_ME(Destination, removeFile, arginfo_class_Voriv_Destination_removeFile)
    ZEND_ABSTRACT_ME(Destination, removeDir, arginfo_class_Voriv_Destination_removeDir)
    ZEND_FE_END};
// clang-format on

// The contract of the destination objects scripts pass to SnapIndex.  The
// extension declares it for scripts to implement and never checks it.
void zudurivi_destination_init() {
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "Voriv\\Destination", zudurivi_destination_methods);
  zudurivi_destination_ce = zend_register_internal_interface(&ce);
}

}  // namespace

PHP_MINIT_FUNCTION(zudurivi) {
  (void)type;
  (void)module_number;
  zudurivi_snap_iter_init();
  zudurivi_snap_index_init();
  zudurivi_destination_init();
  return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(zudurivi) {
  (void)type;
  (void)module_number;
  return SUCCESS;
}

PHP_RINIT_FUNCTION(zudurivi) {
  (void)type;
  (void)module_number;
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(zudurivi) {
  (void)type;
  (void)module_number;
  return SUCCESS;
}

// The information page (php --ri zudurivi, phpinfo()): what this module is
// and whether the index server it would use answers right now.
PHP_MINFO_FUNCTION(zudurivi) {
  (void)zend_module;
  const std::string socket = zud::server_socket_path();
  const zud::Status probe = probe_index_server(socket, 2);
  const std::string answer = probe.ok() ? "yes" : "no (" + probe.message() + ")";
  php_info_print_table_start();
  php_info_print_table_row(2, "zudurivi support", "enabled");
  php_info_print_table_row(2, "version", ZUD_VERSION);
  php_info_print_table_row(2, "index server socket", socket.c_str());
  php_info_print_table_row(2, "index server answers", answer.c_str());
  php_info_print_table_row(2, "plug-in interface versions", "1, 2");
  php_info_print_table_end();
}

zend_module_entry zudurivi_module_entry = {
    STANDARD_MODULE_HEADER,
    "zudurivi",
    nullptr,  // no global functions: the module exports classes only
    PHP_MINIT(zudurivi),
    PHP_MSHUTDOWN(zudurivi),
    PHP_RINIT(zudurivi),
    PHP_RSHUTDOWN(zudurivi),
    PHP_MINFO(zudurivi),
    ZUD_VERSION,
    STANDARD_MODULE_PROPERTIES};

#ifdef COMPILE_DL_ZUDURIVI
ZEND_GET_MODULE(zudurivi)
#endif
