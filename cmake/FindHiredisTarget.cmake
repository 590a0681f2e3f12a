# Provides the imported target hiredis::hiredis. Upstream hiredis installs a
# package config with that target; Debian's packages (0.14 and 1.2) replace it
# with a config whose version check fails for any requested version across
# majors, so there the target comes from hiredis.pc. Only what every hiredis
# since 0.14 offers is used (connect, command formatting, reply parsing):
# TLS is Vesk's own, on OpenSSL, never hiredis_ssl.
find_package(hiredis CONFIG QUIET)
find_package(PkgConfig REQUIRED)
if(NOT TARGET hiredis::hiredis)
  pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis>=0.14)
  add_library(hiredis::hiredis ALIAS PkgConfig::HIREDIS)
endif()
