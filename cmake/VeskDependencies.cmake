# Finds what the core is built from and provides it as targets:
#   vesk::hiredis      hiredis 0.14 or newer
#   vesk::openssl      OpenSSL's libssl and libcrypto (link OpenSSL through it, so that
#                      VESK_STATIC_DEPS applies)
#   vesk::logging      spdlog and fmt, header-only: nothing of theirs is needed at run time
#   vesk::runtime      link options of the extension modules (the C++ runtime; the init
#                      function alone exported)
# VESK_STATIC_DEPS decides how hiredis, OpenSSL and the C++ runtime are linked:
#   ON    statically, or the configuration fails (the wheels are built so);
#   AUTO  statically where the static library is installed, else shared;
#   OFF   shared.
# Whatever is missing stops the configuration with one message naming the
# packages to install.

set(VESK_STATIC_DEPS AUTO CACHE STRING "Link hiredis, OpenSSL and the C++ runtime statically: ON, AUTO or OFF")
set_property(CACHE VESK_STATIC_DEPS PROPERTY STRINGS ON AUTO OFF)
if(NOT VESK_STATIC_DEPS MATCHES "^(ON|AUTO|OFF)$")
  message(FATAL_ERROR "VESK_STATIC_DEPS must be ON, AUTO or OFF, not '${VESK_STATIC_DEPS}'")
endif()

set(_vesk_missing "")

# Library names in search order: the static archive first unless OFF, only it when ON.
function(_vesk_library_names out name)
  if(VESK_STATIC_DEPS STREQUAL "ON")
    set(${out} lib${name}.a PARENT_SCOPE)
  elseif(VESK_STATIC_DEPS STREQUAL "AUTO")
    set(${out} lib${name}.a ${name} PARENT_SCOPE)
  else()
    set(${out} ${name} PARENT_SCOPE)
  endif()
endfunction()

function(_vesk_imported_library target location include_dir)
  add_library(${target} UNKNOWN IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${location}"
                                             INTERFACE_INCLUDE_DIRECTORIES "${include_dir}")
endfunction()

# hiredis: its header for the version, its library.
find_path(VESK_HIREDIS_INCLUDE_DIR hiredis/hiredis.h)
_vesk_library_names(_names hiredis)
find_library(VESK_HIREDIS_LIBRARY NAMES ${_names})
set(_hiredis_version "")
if(VESK_HIREDIS_INCLUDE_DIR)
  file(STRINGS "${VESK_HIREDIS_INCLUDE_DIR}/hiredis/hiredis.h" _lines REGEX "^#define HIREDIS_(MAJOR|MINOR) ")
  string(REGEX REPLACE ".*HIREDIS_MAJOR ([0-9]+).*HIREDIS_MINOR ([0-9]+).*" "\\1.\\2" _hiredis_version "${_lines}")
endif()
if(NOT VESK_HIREDIS_LIBRARY OR NOT _hiredis_version OR _hiredis_version VERSION_LESS 0.14)
  list(APPEND _vesk_missing "hiredis 0.14 or newer")
else()
  _vesk_imported_library(vesk::hiredis "${VESK_HIREDIS_LIBRARY}" "${VESK_HIREDIS_INCLUDE_DIR}")
  message(STATUS "hiredis ${_hiredis_version}: ${VESK_HIREDIS_LIBRARY}")
endif()

# OpenSSL. A static libcrypto needs whatever its own build linked (Debian
# 13's: zlib and zstd, for compressed certificates), and that statically too:
# libcrypto.pc lists it, so the static one is taken only where pkg-config can
# read it. FindOpenSSL's own targets would link those by name, the shared
# libraries first, so the static link is spelled out here.
find_package(PkgConfig QUIET)
set(_crypto_private "")
if(VESK_STATIC_DEPS STREQUAL "ON" OR (VESK_STATIC_DEPS STREQUAL "AUTO" AND PKG_CONFIG_FOUND))
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL 3 QUIET)
endif()
if(OPENSSL_FOUND)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(VESK_LIBCRYPTO QUIET libcrypto)
  else()
    list(APPEND _vesk_missing "pkg-config, to read what the static libcrypto needs")
  endif()
  foreach(_name IN LISTS VESK_LIBCRYPTO_STATIC_LIBRARIES)
    if(_name MATCHES "^(crypto|dl|pthread|rt)$")
      continue()
    endif()
    _vesk_library_names(_names ${_name})
    find_library(VESK_LIBCRYPTO_NEEDS_${_name} NAMES ${_names})
    if(VESK_LIBCRYPTO_NEEDS_${_name})
      list(APPEND _crypto_private "${VESK_LIBCRYPTO_NEEDS_${_name}}")
    else()
      list(APPEND _vesk_missing "lib${_name}, which the static libcrypto needs")
    endif()
  endforeach()
elseif(NOT VESK_STATIC_DEPS STREQUAL "ON")
  set(OPENSSL_USE_STATIC_LIBS FALSE)
  find_package(OpenSSL 3 QUIET)
endif()
if(NOT OPENSSL_FOUND)
  list(APPEND _vesk_missing "OpenSSL 3")
else()
  add_library(vesk::openssl INTERFACE IMPORTED)
  if(OPENSSL_USE_STATIC_LIBS)
    find_package(Threads REQUIRED)
    set_target_properties(vesk::openssl PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES
        "${OPENSSL_SSL_LIBRARY};${OPENSSL_CRYPTO_LIBRARY};${_crypto_private};Threads::Threads;${CMAKE_DL_LIBS}")
  else()
    set_target_properties(vesk::openssl PROPERTIES INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto")
  endif()
  message(STATUS "OpenSSL ${OPENSSL_VERSION}: ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY} ${_crypto_private}")
endif()

# spdlog and fmt, header-only. spdlog's own header-only target would link the
# shared fmt, so only its include directory is taken, and spdlog is told to use
# the external fmt, header-only too: one fmt for spdlog and the core alike.
find_package(fmt CONFIG QUIET)
if(fmt_FOUND)
  find_package(spdlog CONFIG QUIET)
endif()
if(NOT fmt_FOUND)
  list(APPEND _vesk_missing "fmt")
endif()
if(NOT spdlog_FOUND)
  list(APPEND _vesk_missing "spdlog")
endif()
if(fmt_FOUND AND spdlog_FOUND)
  find_package(Threads REQUIRED)
  get_target_property(_spdlog_include spdlog::spdlog_header_only INTERFACE_INCLUDE_DIRECTORIES)
  add_library(vesk::logging INTERFACE IMPORTED)
  set_target_properties(vesk::logging PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_spdlog_include}"
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL"
    INTERFACE_LINK_LIBRARIES "fmt::fmt-header-only;Threads::Threads")
  message(STATUS "spdlog ${spdlog_VERSION} and fmt ${fmt_VERSION}, header-only")
endif()

if(_vesk_missing)
  list(JOIN _vesk_missing ", " _what)
  set(_static_note "")
  if(VESK_STATIC_DEPS STREQUAL "ON")
    set(_static_note "\n(VESK_STATIC_DEPS=ON takes static libraries only: libhiredis.a, libssl.a and libcrypto.a,\n"
                     " and what libcrypto.a needs, on Debian 13 from zlib1g-dev and libzstd-dev;\n"
                     " -DVESK_STATIC_DEPS=AUTO takes the shared ones where these are missing.)")
  endif()
  message(FATAL_ERROR
    "Vesk is built against hiredis, spdlog, fmt and OpenSSL; not found: ${_what}.\n"
    "Install their development packages, then build again:\n"
    "  Debian, Ubuntu:  apt-get install libhiredis-dev libspdlog-dev libfmt-dev libssl-dev\n"
    "  Fedora:          dnf install hiredis-devel spdlog-devel fmt-devel openssl-devel"
    ${_static_note})
endif()

# The modules' link: each exports its init function alone (the version
# script), and libstdc++ and libgcc are linked in where VESK_STATIC_DEPS
# allows. Not under the sanitizers, whose runtime must see the C++ allocation
# functions. --gc-sections drops the archives' unreachable code, and with it
# references to newer glibc symbols (libstdc++'s random_device needs glibc
# 2.36) that would raise the glibc a module asks for.
add_library(vesk_runtime INTERFACE)
add_library(vesk::runtime ALIAS vesk_runtime)
target_link_options(vesk_runtime INTERFACE "LINKER:--version-script=${CMAKE_CURRENT_LIST_DIR}/extension.version"
                                           "LINKER:--gc-sections")
set_property(TARGET vesk_runtime PROPERTY INTERFACE_LINK_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/extension.version")
if(NOT VESK_STATIC_DEPS STREQUAL "OFF" AND NOT VESK_SANITIZE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-static-libstdc++" VESK_LINKS_STATIC_LIBSTDCXX)
  if(VESK_LINKS_STATIC_LIBSTDCXX)
    # libgcc stays shared (libgcc_s.so.1 is in every manylinux baseline): its
    # static unwinder asks for glibc 2.35 (_dl_find_object), the rest 2.34.
    target_link_options(vesk_runtime INTERFACE -static-libstdc++)
    message(STATUS "libstdc++ linked statically")
  elseif(VESK_STATIC_DEPS STREQUAL "ON")
    message(FATAL_ERROR "VESK_STATIC_DEPS=ON links libstdc++ statically, and its static library was not found.\n"
                        "  Debian, Ubuntu: it comes with g++.  Fedora:  dnf install libstdc++-static")
  endif()
endif()
