# Install layout: everything in one program directory, as the programs look
# for their files beside themselves: tarnwickd (the filtering service),
# tarnwick (the window), quenmira.db, ESPI11.dll (and, once the service runs,
# Config.ini, white.db and black.db).
#   cmake --install build                 -> /opt/tarnwick
#   cmake --install build --prefix DIR    -> DIR
#   cpack --config build/CPackConfig.cmake -> a .deb installing /opt/tarnwick
#                                            and the files of packaging/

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
if(TARGET tarnwickd)
  install(TARGETS tarnwickd RUNTIME DESTINATION .)
endif()
if(TARNWICK_DATABASE_FILE)
  install(FILES ${TARNWICK_DATABASE_FILE} DESTINATION .)
endif()
if(TARNWICK_PROVIDER_FILE)
  install(FILES ${TARNWICK_PROVIDER_FILE} DESTINATION .)
endif()

# The package's files outside the program directory (packaging/).
add_subdirectory(${PROJECT_SOURCE_DIR}/packaging ${PROJECT_BINARY_DIR}/packaging)

set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "Orvandel")
set(CPACK_PACKAGE_CONTACT "Orvandel <support@tarnwick.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Machine-wide ad and malware blocker for the desktop")
# The synopsis is the summary above; this is the text under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tarnwick reads every program's outgoing requests (HTTP path and host, TLS
server name) and blocks those to malicious and ad-serving sites and ad
files, by a built-in list and two lists of your own; each decision is a
row of its log window.
.
A service (tarnwickd, started at boot by systemd) intercepts through
iptables rules and a netfilter queue; the members of the group tarnwick
see and edit it in a window of their own, without a password.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tarnwick)
# The package component's absolute destinations (/usr/...) go into the
# package's tree, never onto the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME tarnwick)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TARNWICK_MAKER_SITE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the group (deb-systemd-helper, which enables the unit, is
# essential).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, iptables, xdg-utils, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-zenhei")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TARNWICK_PACKAGE_SCRIPTS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
