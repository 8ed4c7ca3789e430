# Cross-builds the Windows x64 host with MinGW-w64 on Debian and runs what it
# builds (tests, the host itself) under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
# The posix thread flavour: the win32 one has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static run-time libraries: without them every program needs the MinGW DLLs
# beside it, and a missing libwinpthread-1.dll ends it before main with no
# message at all.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's Wine puts the 64-bit loader in its library folder, not on PATH.
find_program(ORVANE_WINE_LOADER NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT ORVANE_WINE_LOADER)
    find_program(ORVANE_WINE_LOADER NAMES wine64 wine)
endif()
if(ORVANE_WINE_LOADER)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_WINE_LOADER})
endif()
