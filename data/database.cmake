# quenmira.db, the built-in database: built by tarnwick-db from the site
# lists in sites/ and the path patterns in patterns/. Its date is the newest
# "Last modified" date among the site lists.

set(TARNWICK_SITE_LISTS
  ${CMAKE_CURRENT_LIST_DIR}/sites/phishing-nl.txt
  ${CMAKE_CURRENT_LIST_DIR}/sites/ads-nl.txt
  ${CMAKE_CURRENT_LIST_DIR}/sites/scam-nl.txt
  ${CMAKE_CURRENT_LIST_DIR}/sites/ransomware-nl.txt)
set(TARNWICK_PATTERN_LISTS ${CMAKE_CURRENT_LIST_DIR}/patterns/ad-paths.txt)

set(tarnwick_database_date "")
foreach(list ${TARNWICK_SITE_LISTS})
  file(STRINGS ${list} modified LIMIT_COUNT 1 REGEX "^# Last modified: [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]")
  if(NOT modified)
    message(FATAL_ERROR "${list} has no \"# Last modified: YYYY-MM-DD\" line")
  endif()
  string(REGEX MATCH "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" day "${modified}")
  if(day STRGREATER tarnwick_database_date)
    set(tarnwick_database_date ${day})
  endif()
endforeach()
# Configure again when a list is replaced, so the date follows.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARNWICK_SITE_LISTS})

set(TARNWICK_DATABASE_FILE ${CMAKE_BINARY_DIR}/quenmira.db CACHE INTERNAL "The built-in database, built from data/")
set(tarnwick_database_args --date ${tarnwick_database_date})
foreach(list ${TARNWICK_SITE_LISTS})
  list(APPEND tarnwick_database_args --sites ${list})
endforeach()
foreach(list ${TARNWICK_PATTERN_LISTS})
  list(APPEND tarnwick_database_args --patterns ${list})
endforeach()

add_custom_command(
  OUTPUT ${TARNWICK_DATABASE_FILE}
  COMMAND tarnwick-db build ${tarnwick_database_args} -o ${TARNWICK_DATABASE_FILE}
  DEPENDS tarnwick-db ${TARNWICK_SITE_LISTS} ${TARNWICK_PATTERN_LISTS}
  COMMENT "Building the built-in database quenmira.db"
  VERBATIM)
add_custom_target(tarnwick_database ALL DEPENDS ${TARNWICK_DATABASE_FILE})
