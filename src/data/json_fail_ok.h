// Zembra::JSON::FailOK: loading a JSON file where a failure must not stop
// the caller (the configuration cache, the password cache, the global
// cache): every failure gives an empty answer instead of an exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/json.h"

namespace Zembra::JSON::FailOK {

// Whether Zembra::JSON is available: it is compiled in, so always true.
bool LoadJSONModule();

// Zembra::JSON::LoadFile, or nothing when it throws (a missing, unreadable,
// empty or invalid file, or invalid UTF-8 with DECODE_UTF8).
std::optional<Value> LoadFile(const std::string& file, std::string_view path = {},
                              int decode_flag = NO_DECODE_UTF8);
std::optional<Value> LoadFile(int fd, std::string_view path = {}, int decode_flag = NO_DECODE_UTF8);

}  // namespace Zembra::JSON::FailOK
