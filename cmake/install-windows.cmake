# The Windows program folder, its installer and its zip:
#   cmake --install build-win --prefix DIR       -> the program folder in DIR
#   cpack --config build-win/CPackConfig.cmake   -> Tarnwick-<version>-win64.exe
#                                                   (NSIS) and Tarnwick-<version>-win64.zip
# The folder holds tarnwick.exe, quenmira.db, ESPI11.dll and the licences;
# the user's white.db, black.db and Config.ini appear beside them once the
# program runs, and neither an upgrade nor the uninstaller removes them.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/program CACHE PATH "Program folder" FORCE)
endif()

if(TARGET tarnwick)
  install(TARGETS tarnwick RUNTIME DESTINATION .)
endif()
install(FILES ${CMAKE_BINARY_DIR}/quenmira.db DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/src/platform/win32/ESPI11.dll DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES ${PROJECT_SOURCE_DIR}/data/sites/LICENSE DESTINATION licences RENAME site-lists-LICENSE.txt)
install(FILES ${PROJECT_SOURCE_DIR}/data/sites/README.md DESTINATION licences RENAME site-lists-README.txt)
install(FILES ${PROJECT_SOURCE_DIR}/data/patterns/README.md DESTINATION licences RENAME ad-paths-README.txt)

set(CPACK_PACKAGE_NAME Tarnwick)
set(CPACK_PACKAGE_VENDOR "Orvandel")
set(CPACK_PACKAGE_CONTACT "Orvandel <support@tarnwick.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Machine-wide ad and malware blocker for the desktop")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Tarnwick-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Tarnwick)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Tarnwick)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_STRIP_FILES ON)

# A 64-bit installer (Wine without its 32-bit part starts no other) into
# Program Files, for all users. An upgrade installs over the old files; the
# user's lists and settings are no files of the installer and stay.
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_DEFINES "Target amd64-unicode\n!include \"${CMAKE_CURRENT_LIST_DIR}/windows/tarnwick.nsh\"")
set(CPACK_NSIS_PACKAGE_NAME Tarnwick)
set(CPACK_NSIS_DISPLAY_NAME Tarnwick)
set(CPACK_PACKAGE_EXECUTABLES tarnwick Tarnwick)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_INSTALLED_ICON_NAME tarnwick.exe)
set(CPACK_NSIS_MUI_ICON ${CMAKE_BINARY_DIR}/src/platform/win32/tarnwick.ico)
set(CPACK_NSIS_MUI_UNIICON ${CMAKE_BINARY_DIR}/src/platform/win32/tarnwick.ico)
set(CPACK_NSIS_URL_INFO_ABOUT ${TARNWICK_MAKER_SITE})
set(CPACK_NSIS_CONTACT "support@tarnwick.example")
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
set(CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS "!insertmacro TarnwickRefuseWhileRunning install")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
  "!insertmacro TarnwickRefuseWhileRunning uninstall\n!insertmacro TarnwickRemoveAutostart")

set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
