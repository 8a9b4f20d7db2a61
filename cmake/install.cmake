# Install layout: everything in one program directory, as the program looks
# for its files beside itself: tarnwick, quenmira.db, ESPI11.dll (and, once
# running, Config.ini, white.db and black.db).
#   cmake --install build                 -> /opt/tarnwick
#   cmake --install build --prefix DIR    -> DIR
#   cpack --config build/CPackConfig.cmake -> a .deb installing /opt/tarnwick

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/install-windows.cmake)
  return()
endif()

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/tarnwick CACHE PATH "Program directory" FORCE)
endif()

if(TARGET tarnwick)
  install(TARGETS tarnwick RUNTIME DESTINATION .)
endif()
if(TARNWICK_DATABASE_FILE)
  install(FILES ${TARNWICK_DATABASE_FILE} DESTINATION .)
endif()
if(TARNWICK_PROVIDER_FILE)
  install(FILES ${TARNWICK_PROVIDER_FILE} DESTINATION .)
endif()

set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "Orvandel")
set(CPACK_PACKAGE_CONTACT "Orvandel <support@tarnwick.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Machine-wide ad and malware blocker for the desktop")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tarnwick)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libqt6widgets6, libqt6gui6, libqt6core6, qt6-qpa-plugins, libcurl4, libnetfilter-queue1, libmnl0, iptables, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-zenhei")
include(CPack)
