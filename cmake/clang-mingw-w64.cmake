# The lock-annotation check of the Windows build: clang compiles the tree for
# 64-bit Windows against Debian's MinGW-w64 headers and the posix-thread
# libstdc++ of its g++, so that the Windows sources get the same
# -Wthread-safety check as the Linux ones:
#   cmake -S . -B build-tsa-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/clang-mingw-w64.cmake \
#     -DGARROWIN_THREAD_SAFETY=ON
# Nothing is linked: the programs this build makes are empty files, the
# MinGW build (mingw-w64.cmake) makes the real ones.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_SYSROOT /usr/${MINGW_TRIPLE})
set(CMAKE_AR ${MINGW_TRIPLE}-ar)
set(CMAKE_RANLIB ${MINGW_TRIPLE}-ranlib)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# clang does not find the C++ library of Debian's MinGW g++ (its directory
# is named "12-posix", not a version): the g++ tells where it is.
execute_process(COMMAND ${MINGW_TRIPLE}-g++-posix -print-libgcc-file-name
                OUTPUT_VARIABLE MINGW_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT MINGW_LIBGCC)
  message(FATAL_ERROR "${MINGW_TRIPLE}-g++-posix not found: run scripts/setup.sh --test")
endif()
get_filename_component(MINGW_GCC_DIR ${MINGW_LIBGCC} DIRECTORY)
set(MINGW_CXX_INCLUDE ${MINGW_GCC_DIR}/include/c++)
if(NOT EXISTS ${MINGW_CXX_INCLUDE}/${MINGW_TRIPLE}/bits/c++config.h)
  message(FATAL_ERROR "no libstdc++ headers for ${MINGW_TRIPLE} in ${MINGW_CXX_INCLUDE}")
endif()
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc++ -isystem ${MINGW_CXX_INCLUDE} -isystem ${MINGW_CXX_INCLUDE}/${MINGW_TRIPLE}")

set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${CMAKE_CURRENT_LIST_DIR}/clang-mingw-w64-rules.cmake)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
