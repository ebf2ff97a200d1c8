/*
 * Formats an error code with the generic category's message, whatever category the code carries.
 */
#include "engine/os_error.hpp"

namespace zarnowel::engine {

std::string os_error_text(const std::error_code& error) {
    return std::generic_category().message(error.value()) + " (os error " +
           std::to_string(error.value()) + ")";
}

}  // namespace zarnowel::engine
