# The zip holds the program folder: one top folder with the program's files.
#   cmake -DZIP=file.zip -DFOLDER=name -DPROGRAM=0|1 -P check_zip.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read ${ZIP}")
endif()
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "/$|^$")
list(SORT entries)
set(expected
  ${FOLDER}/ESPI11.dll ${FOLDER}/LICENSE.txt ${FOLDER}/licences/ad-paths-README.txt
  ${FOLDER}/licences/site-lists-LICENSE.txt ${FOLDER}/licences/site-lists-README.txt ${FOLDER}/quenmira.db
  ${FOLDER}/WinDivert.dll ${FOLDER}/WinDivert64.sys ${FOLDER}/licences/WinDivert-NOTICE.txt
  ${FOLDER}/licences/WinDivert-LGPL-3.txt ${FOLDER}/licences/WinDivert-GPL-3.txt
  ${FOLDER}/licences/WinDivert-GPL-2.txt)
if(PROGRAM)
  list(APPEND expected ${FOLDER}/tarnwick.exe)
endif()
list(SORT expected)
if(NOT entries STREQUAL expected)
  message(FATAL_ERROR "the zip holds\n  ${entries}\nnot\n  ${expected}")
endif()
