# Provides the imported target hiredis::hiredis and, where the platform's
# hiredis has TLS (hiredis 1.x with hiredis_ssl, and OpenSSL's headers),
# hiredis::hiredis_ssl. Upstream hiredis installs package configs with those
# targets; Debian's packages (0.14 and 1.2) replace them with a config whose
# version check fails for any requested version across majors, so there the
# targets come from hiredis.pc and hiredis_ssl.pc.
find_package(hiredis CONFIG QUIET)
find_package(PkgConfig REQUIRED)
if(NOT TARGET hiredis::hiredis)
  pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis>=0.14)
  add_library(hiredis::hiredis ALIAS PkgConfig::HIREDIS)
endif()
if(NOT TARGET hiredis::hiredis_ssl)
  pkg_check_modules(HIREDIS_SSL QUIET IMPORTED_TARGET hiredis_ssl>=1.0)
  find_package(OpenSSL QUIET)
  if(HIREDIS_SSL_FOUND AND OPENSSL_FOUND)
    add_library(hiredis::hiredis_ssl ALIAS PkgConfig::HIREDIS_SSL)
  endif()
endif()
if(TARGET hiredis::hiredis_ssl)
  find_package(OpenSSL REQUIRED)
  message(STATUS "hiredis with TLS")
else()
  message(STATUS "hiredis without TLS: TLS connections are unavailable")
endif()
