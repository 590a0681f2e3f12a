# Provides the imported target hiredis::hiredis for both hiredis 1.x
# (which ships it in its package config) and hiredis 0.14 (whose config
# only sets HIREDIS_INCLUDE_DIRS and HIREDIS_LIBRARIES).
find_package(hiredis CONFIG QUIET)
if(NOT TARGET hiredis::hiredis)
  # Its version file needs a version to compare with.
  find_package(Hiredis 0.14 CONFIG REQUIRED)
  add_library(hiredis::hiredis UNKNOWN IMPORTED)
  set_target_properties(hiredis::hiredis PROPERTIES
    IMPORTED_LOCATION "${HIREDIS_LIBRARIES}"
    INTERFACE_INCLUDE_DIRECTORIES "${HIREDIS_INCLUDE_DIRS}")
endif()
