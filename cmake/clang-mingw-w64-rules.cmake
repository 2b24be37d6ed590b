# Rules of the Windows lock-annotation build (clang-mingw-w64.cmake), read
# after CMake's own for the platform. The checks are the compiler front
# end's: no optimiser, no debug information, and no linking.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O0 -DNDEBUG")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_COMMAND> -E touch <TARGET>")
