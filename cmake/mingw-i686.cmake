# The Windows program: 32-bit, as it was designed for. CMake's emulator is Wine's loader
# of 32-bit programs, which needs wine32:i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZIBEX_MINGW_TARGET i686-w64-mingw32)
set(ZIBEX_WINE_LOADER wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
