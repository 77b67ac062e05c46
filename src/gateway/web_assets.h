// The dashboard's files (src/gateway/web/), compiled into the program by a
// CMake step that writes them as byte arrays: nothing is read from disk at
// run time and no build step needs the network.
#pragma once

#include <string_view>

namespace ordrelay {

struct WebAsset {
    std::string_view name;         // "index.html"
    std::string_view contentType;  // "text/html; charset=utf-8"
    std::string_view body;
    std::string_view etag;         // "\"<sha256 prefix>\"", quoted
};

// The file of that name; null when there is none.
const WebAsset* FindWebAsset(std::string_view name);

}  // namespace ordrelay
