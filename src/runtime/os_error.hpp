// The text of an operating-system error.
#pragma once

#include <string>

namespace zarnowel::runtime {

// The system's description of an error number: "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace zarnowel::runtime
