// The configuration offered when the file does not exist yet.
#pragma once
#include <string_view>

namespace garrowin::api {

std::string_view defaultConfigText();

}  // namespace garrowin::api
