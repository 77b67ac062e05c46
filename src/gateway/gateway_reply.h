// What a request gets back, before Beast sees it: the status, the body and
// any headers (a Content-Type here replaces the JSON one every answer
// starts with). Kept free of Beast so the dashboard's rules can build one.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/gateway_json.h"

namespace ordrelay {

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;
};

inline Reply errorReply(int status, std::string_view name, std::string_view message) {
    Reply r;
    r.status = status;
    r.body = ErrorJson(name, message);
    return r;
}

}  // namespace ordrelay
