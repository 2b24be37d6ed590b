// The control panel page, embedded into the binary at build time.
#pragma once
#include <string_view>

namespace garrowin::web {

// The bytes of index.html, fixed for the life of the process.
std::string_view indexHtml();

}  // namespace garrowin::web
