# The decompression libraries the archive stream links: Debian's packages on Linux
# (scripts/setup installs them); on Windows, all of them statically, so that zibex.exe
# still needs no DLL beyond the system's: mingw's zlib from Debian's package, the others
# built from Debian's sources (cmake/windows-libraries.cmake). A compression whose
# library is missing is reported as unsupported; compress (LZW) needs none, its decoder
# is ours.
find_package(Threads REQUIRED)

# gzip: Intel's ISA-L inflate decodes about 2.5 times as fast as zlib here; zlib serves
# where ISA-L is missing (Windows).
set(ZIBEX_GZIP_DECODER "auto" CACHE STRING "gzip decoder: isal, zlib or auto (isal when found)")
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ISAL IMPORTED_TARGET libisal)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  find_package(BZip2 REQUIRED)
  find_package(LibLZMA REQUIRED)
  # lz4 (frames and the legacy format) and lzip (lzlib, which has no pkg-config file).
  pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
  find_path(LZLIB_INCLUDE_DIR lzlib.h)
  find_library(LZLIB_LIBRARY NAMES lz)
  if(NOT LZLIB_INCLUDE_DIR OR NOT LZLIB_LIBRARY)
    message(FATAL_ERROR "no lzip decoder: install liblz-dev")
  endif()
endif()
if(WIN32)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-libraries.cmake)
endif()
find_package(ZLIB)

function(zibex_link_decoders target)
  target_link_libraries(${target} PUBLIC Threads::Threads)
  if(ISAL_FOUND AND NOT ZIBEX_GZIP_DECODER STREQUAL "zlib")
    target_compile_definitions(${target} PRIVATE ZIBEX_HAVE_ISAL)
    target_link_libraries(${target} PUBLIC PkgConfig::ISAL)
  elseif(ZLIB_FOUND AND NOT ZIBEX_GZIP_DECODER STREQUAL "isal")
    target_compile_definitions(${target} PRIVATE ZIBEX_HAVE_ZLIB)
    target_link_libraries(${target} PUBLIC ZLIB::ZLIB)
  else()
    message(FATAL_ERROR "no gzip decoder: install libisal-dev or zlib1g-dev")
  endif()
  if(NOT WIN32)
    target_compile_definitions(${target} PRIVATE ZIBEX_HAVE_BZIP2 ZIBEX_HAVE_LZMA ZIBEX_HAVE_ZSTD)
    target_link_libraries(${target} PUBLIC BZip2::BZip2 LibLZMA::LibLZMA PkgConfig::ZSTD)
    target_compile_definitions(${target} PRIVATE ZIBEX_HAVE_LZ4 ZIBEX_HAVE_LZIP)
    target_include_directories(${target} PRIVATE ${LZLIB_INCLUDE_DIR})
    target_link_libraries(${target} PUBLIC PkgConfig::LZ4 ${LZLIB_LIBRARY})
  else()
    target_compile_definitions(${target} PRIVATE ZIBEX_HAVE_BZIP2 ZIBEX_HAVE_LZMA ZIBEX_HAVE_ZSTD
      ZIBEX_HAVE_LZ4 ZIBEX_HAVE_LZIP)
    target_link_libraries(${target} PUBLIC zibex::bzip2 zibex::lzma zibex::zstd zibex::lz4
      zibex::lzip)
  endif()
endfunction()
