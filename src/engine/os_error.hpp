// The text of an operating-system error: its description, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace zarnowel::engine {

std::string os_error_text(const std::error_code& error);

}  // namespace zarnowel::engine
