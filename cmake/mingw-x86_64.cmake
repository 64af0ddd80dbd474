# The Windows program built 64-bit: the win64 zip, for today's Windows; also what is
# tested under Wine on machines that cannot run 32-bit code.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZIBEX_MINGW_TARGET x86_64-w64-mingw32)
set(ZIBEX_WINE_LOADER wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
