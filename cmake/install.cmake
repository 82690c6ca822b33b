# Installation: `cmake --install build` (scripts/install.sh wraps it for the
# system layout: users, directories, PHP ini, systemd).
#   dozorurur            <prefix>/sbin
#   plug-ins             <prefix>/lib/zudurivi/
#   zudurivi.so          PHP's extension directory (php-config --extension-dir)
#   zudurivi.ini         <ZUD_PHP_INI_DIR> (Debian: /etc/php/8.2/mods-available)
#   dozorurur.service    <ZUD_SYSTEMD_UNIT_DIR>
#   plug-in header       <prefix>/include/zudurivi/ (with the IDE stub zudurivi.stub.php)
include(GNUInstallDirs)

set(ZUD_PHP_INI_DIR "/etc/php/8.2/mods-available" CACHE PATH "Where zudurivi.ini goes")
set(ZUD_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where dozorurur.service goes")

if(TARGET dozorurur)
  install(TARGETS dozorurur RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  if(EXISTS ${CMAKE_SOURCE_DIR}/server/dozorurur.service)
    install(FILES ${CMAKE_SOURCE_DIR}/server/dozorurur.service DESTINATION ${ZUD_SYSTEMD_UNIT_DIR})
  endif()
endif()
if(TARGET zudurivi_local)
  install(TARGETS zudurivi_local zudurivi_local_v1
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zudurivi)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/plugins/include/zudurivi_plugin.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zudurivi)
if(TARGET zudurivi)
  execute_process(COMMAND ${PHP_CONFIG} --extension-dir
                  OUTPUT_VARIABLE ZUD_PHP_EXTENSION_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  install(TARGETS zudurivi LIBRARY DESTINATION ${ZUD_PHP_EXTENSION_DIR})
  file(WRITE ${CMAKE_BINARY_DIR}/zudurivi.ini
       "; priority=30\n; zudurivi snapshot-backup engine\nextension=zudurivi.so\n")
  install(FILES ${CMAKE_BINARY_DIR}/zudurivi.ini DESTINATION ${ZUD_PHP_INI_DIR})
endif()
# The IDE stub goes beside the plug-in header.
install(FILES ${CMAKE_SOURCE_DIR}/ext/zudurivi.stub.php
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zudurivi)
