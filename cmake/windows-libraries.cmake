# The decompression libraries of the Windows build, which Debian ships for mingw-w64 only
# as zlib: built here from Debian's source packages (cmake/windows-libraries.txt: the
# upstream tarball and Debian's patches, pinned by SHA-256) as static libraries, once
# for each build directory, and nothing but the libraries (no programs, tests or docs).
#
# The tarballs are read from ZIBEX_SOURCE_CACHE, which scripts/windows-sources fills with
# `apt-get source`. A builder with access to the projects' own releases may point
# ZIBEX_SOURCE_URL_<file> (the file named in the list) elsewhere; the hash still holds.
include(ExternalProject)
cmake_policy(SET CMP0135 NEW)

if(DEFINED ENV{ZIBEX_SOURCE_CACHE})
  set(default_cache $ENV{ZIBEX_SOURCE_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(default_cache $ENV{XDG_CACHE_HOME}/zibex-sources)
else()
  set(default_cache $ENV{HOME}/.cache/zibex-sources)
endif()
set(ZIBEX_SOURCE_CACHE ${default_cache} CACHE PATH
  "Folder of the Windows libraries' sources, one folder a SHA-256 (scripts/windows-sources)")

set(prefix ${CMAKE_BINARY_DIR}/libraries)
file(MAKE_DIRECTORY ${prefix}/include ${prefix}/lib ${prefix}/licenses)
string(REGEX REPLACE "g\\+\\+(-posix)?$" "gcc\\1" c_compiler ${CMAKE_CXX_COMPILER})
set(target ${ZIBEX_MINGW_TARGET})
set(c_flags "-O2 -DNDEBUG")
# The inner CMake builds are cross builds for the same target.
set(cross_args -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=${CMAKE_SYSTEM_PROCESSOR}
  -DCMAKE_C_COMPILER=${c_compiler} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DCMAKE_RC_COMPILER=${target}-windres
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=${c_flags} -DBUILD_SHARED_LIBS=OFF)

# Each library's two files: <name>_source (upstream) and <name>_debian (Debian's changes).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/windows-libraries.txt rows REGEX "^[a-z]")
set(ZIBEX_WINDOWS_LIBRARY_SOURCES "")
foreach(row IN LISTS rows)
  separate_arguments(fields UNIX_COMMAND "${row}")
  list(GET fields 0 name)
  list(GET fields 3 file)
  list(GET fields 4 sha256)
  set(ZIBEX_SOURCE_URL_${file} ${ZIBEX_SOURCE_CACHE}/${sha256}/${file} CACHE STRING
    "Where ${file} is read from")
  if(file MATCHES "\\.debian\\.tar\\.")
    set(${name}_debian ${ZIBEX_SOURCE_URL_${file}})
    set(${name}_debian_sha256 ${sha256})
  else()
    set(${name}_source ${ZIBEX_SOURCE_URL_${file}})
    set(${name}_source_sha256 ${sha256})
  endif()
  if(ZIBEX_SOURCE_URL_${file} MATCHES "^/" AND NOT EXISTS ${ZIBEX_SOURCE_URL_${file}})
    message(FATAL_ERROR "${file} is not in ${ZIBEX_SOURCE_CACHE}: run "
      "bash scripts/windows-sources ${ZIBEX_SOURCE_CACHE}")
  endif()
endforeach()

# Downloads Debian's changes beside the source (checked by hash) and applies them.
function(zibex_debian_patch name out)
  set(debian ${CMAKE_BINARY_DIR}/libraries/src/${name}.debian.tar)
  set(${out} PATCH_COMMAND ${CMAKE_COMMAND} -DURL=${${name}_debian} -DFILE=${debian}
    -DSHA256=${${name}_debian_sha256} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fetch-file.cmake
    COMMAND ${CMAKE_COMMAND} -DSOURCE=<SOURCE_DIR> -DDEBIAN=${debian}
    -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian-patches.cmake PARENT_SCOPE)
endfunction()

set(common PREFIX ${prefix} INSTALL_DIR ${prefix} DOWNLOAD_NO_PROGRESS ON
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_PATCH ON LOG_OUTPUT_ON_FAILURE ON)

zibex_debian_patch(bzip2 patch)
ExternalProject_Add(zibex_bzip2 ${common} ${patch}
  URL ${bzip2_source} URL_HASH SHA256=${bzip2_source_sha256}
  BUILD_IN_SOURCE ON CONFIGURE_COMMAND ""
  BUILD_COMMAND make libbz2.a CC=${c_compiler} AR=${target}-ar RANLIB=${target}-ranlib
    "CFLAGS=${c_flags} -D_FILE_OFFSET_BITS=64"
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy libbz2.a <INSTALL_DIR>/lib
  COMMAND ${CMAKE_COMMAND} -E copy bzlib.h <INSTALL_DIR>/include
  COMMAND ${CMAKE_COMMAND} -E copy LICENSE <INSTALL_DIR>/licenses/bzip2.txt
  BUILD_BYPRODUCTS <INSTALL_DIR>/lib/libbz2.a)

zibex_debian_patch(lzma patch)
ExternalProject_Add(zibex_lzma ${common} ${patch}
  URL ${lzma_source} URL_HASH SHA256=${lzma_source_sha256}
  CMAKE_ARGS ${cross_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target liblzma
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/liblzma.a <INSTALL_DIR>/lib
  COMMAND ${CMAKE_COMMAND} -E copy_directory <SOURCE_DIR>/src/liblzma/api <INSTALL_DIR>/include
  COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/COPYING <INSTALL_DIR>/licenses/liblzma.txt
  BUILD_BYPRODUCTS <INSTALL_DIR>/lib/liblzma.a)

zibex_debian_patch(zstd patch)
ExternalProject_Add(zibex_zstd ${common} ${patch}
  URL ${zstd_source} URL_HASH SHA256=${zstd_source_sha256}
  SOURCE_SUBDIR build/cmake
  CMAKE_ARGS ${cross_args} -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_LEGACY_SUPPORT=OFF
    -DZSTD_MULTITHREAD_SUPPORT=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target libzstd_static
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/lib/libzstd.a <INSTALL_DIR>/lib
  COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/lib/zstd.h <SOURCE_DIR>/lib/zstd_errors.h
    <INSTALL_DIR>/include
  COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/LICENSE <INSTALL_DIR>/licenses/zstd.txt
  BUILD_BYPRODUCTS <INSTALL_DIR>/lib/libzstd.a)

zibex_debian_patch(lz4 patch)
ExternalProject_Add(zibex_lz4 ${common} ${patch}
  URL ${lz4_source} URL_HASH SHA256=${lz4_source_sha256}
  SOURCE_SUBDIR build/cmake
  CMAKE_ARGS ${cross_args} -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF
    -DBUILD_STATIC_LIBS=ON
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target lz4_static
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/liblz4.a <INSTALL_DIR>/lib
  COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/lib/lz4.h <SOURCE_DIR>/lib/lz4frame.h
    <SOURCE_DIR>/lib/lz4hc.h <INSTALL_DIR>/include
  COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/lib/LICENSE <INSTALL_DIR>/licenses/lz4.txt
  BUILD_BYPRODUCTS <INSTALL_DIR>/lib/liblz4.a)

zibex_debian_patch(lzip patch)
ExternalProject_Add(zibex_lzip ${common} ${patch}
  URL ${lzip_source} URL_HASH SHA256=${lzip_source_sha256}
  BUILD_IN_SOURCE ON
  CONFIGURE_COMMAND ./configure CC=${c_compiler} AR=${target}-ar "CFLAGS=${c_flags}"
  BUILD_COMMAND make liblz.a
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy liblz.a <INSTALL_DIR>/lib
  COMMAND ${CMAKE_COMMAND} -E copy lzlib.h <INSTALL_DIR>/include
  COMMAND ${CMAKE_COMMAND} -E copy COPYING <INSTALL_DIR>/licenses/lzlib.txt
  BUILD_BYPRODUCTS <INSTALL_DIR>/lib/liblz.a)

# Imported targets over what the builds leave, for zibex_link_decoders.
foreach(library bzip2:bz2 lzma:lzma zstd:zstd lz4:lz4 lzip:lz)
  string(REPLACE ":" ";" parts ${library})
  list(GET parts 0 name)
  list(GET parts 1 file)
  add_library(zibex::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(zibex::${name} PROPERTIES IMPORTED_LOCATION ${prefix}/lib/lib${file}.a
    INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
  add_dependencies(zibex::${name} zibex_${name})
endforeach()
# liblzma's header declares its functions as DLL imports unless told it is static.
set_property(TARGET zibex::lzma APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
set(ZIBEX_WINDOWS_LICENSES ${prefix}/licenses)
