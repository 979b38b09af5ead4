# Cross-building for 64-bit Windows with Debian's MinGW-w64. The -posix
# compilers are the ones whose threads std::thread and GoogleTest need.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZO_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZO_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZO_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZO_MINGW_TARGET}-windres)

# Libraries and headers come from the MinGW tree only; programs are the
# build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${ZO_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static archives only (zlib from libz-mingw-w64-dev too), and programs that
# need nothing but the system's DLLs: the C++ run time and the thread library
# are linked in.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
