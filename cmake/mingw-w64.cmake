# Cross build of the Windows program with Debian's mingw-w64, for the target that the
# toolchain file including this one names in ZIBEX_MINGW_TARGET.
set(CMAKE_SYSTEM_NAME Windows)
# The -posix compilers: their standard library has threads.
set(CMAKE_CXX_COMPILER ${ZIBEX_MINGW_TARGET}-g++-posix)
# The version resource and the manifest.
set(CMAKE_RC_COMPILER ${ZIBEX_MINGW_TARGET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZIBEX_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes go into zibex.exe: it needs no DLL beyond the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# CTest runs the cross-built program under Wine.
find_program(ZIBEX_WINE NAMES ${ZIBEX_WINE_LOADER} PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(ZIBEX_WINE NAMES ${ZIBEX_WINE_LOADER})
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZIBEX_WINE})
