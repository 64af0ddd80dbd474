# The Windows program built 64-bit: for testing under Wine on machines that cannot run
# 32-bit code, where Wine's 32-bit loader cannot start.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZIBEX_MINGW_TARGET x86_64-w64-mingw32)
set(ZIBEX_WINE_LOADER wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
