# Turns INPUT into a C++ source that defines the page as one byte array.
# The page is served byte for byte as it is written, so the version it shows
# in About is not filled in here: the build refuses a page whose version is
# not VERSION, the project's one version.
file(READ ${INPUT} TEXT)
string(REGEX MATCH "<p>Version: <strong>([^<]*)</strong></p>" SHOWN "${TEXT}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${INPUT} shows version \"${CMAKE_MATCH_1}\" in About; the project's version is ${VERSION}")
endif()
string(HEX "${TEXT}" HEX)
string(LENGTH "${HEX}" HEXLEN)
math(EXPR SIZE "${HEXLEN} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
file(WRITE ${OUTPUT}
  "// Generated from index.html at build time. Do not edit.\n"
  "#include \"web/page.h\"\n"
  "namespace garrowin::web {\n"
  "namespace { const unsigned char kPage[] = {${BYTES} 0}; }\n"
  "std::string_view indexHtml() {\n"
  "  return {reinterpret_cast<const char*>(kPage), ${SIZE}};\n"
  "}\n"
  "}  // namespace garrowin::web\n")
