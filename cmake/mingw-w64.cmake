# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 (posix threads), tests run under Wine.
# OSTREL_WINDOWS_DEPS names the folder scripts/windows-deps printed: the static OpenSSL, libcurl
# and googletest built for this compiler, and an include folder holding only links to the
# system's Boost and fmt headers (the system include folder itself never goes on this path).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix CACHE FILEPATH "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_WINDOWS_DEPS)
if(NOT OSTREL_WINDOWS_DEPS AND DEFINED ENV{OSTREL_WINDOWS_DEPS})
  set(OSTREL_WINDOWS_DEPS $ENV{OSTREL_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${OSTREL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the exe is one file that needs no DLL beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Test programs run under Wine; the environment (prefix, no display, quiet) comes from the
# caller (tests/windows/wine-env).
find_program(OSTREL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(OSTREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTREL_WINE})
endif()
