# Turns INPUT into a C++ source that defines the page as one byte array.
file(READ ${INPUT} HEX HEX)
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
