# Dependencies of the Windows build, taken from the host's Debian packages.
# Asio/Beast and nlohmann-json are header-only: an include directory that
# holds only links to those two keeps the rest of the host's /usr/include
# (glibc's headers above all) off the cross compiler's path.
set(HOST_DEPS_INCLUDE ${CMAKE_BINARY_DIR}/host-deps/include)
file(MAKE_DIRECTORY ${HOST_DEPS_INCLUDE})
foreach(dir boost nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${HOST_DEPS_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${HOST_DEPS_INCLUDE})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${HOST_DEPS_INCLUDE})

# Windows 10 and later; the C++ runtime and winpthread linked in, so the
# programs need only the system's own DLLs.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
add_link_options(-static -static-libgcc -static-libstdc++)

# GoogleTest from Debian's sources, built with the cross compiler.
if(GARROWIN_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # It names its targets GTest::gtest and GTest::gtest_main itself.
endif()
