// The open_directory command: shows a folder, or the folder that holds a file, in the desktop's
// file manager.
#pragma once

#include <string>

#include "commands/host.hpp"
#include "runtime/result.hpp"

namespace zarnowel::commands {

inline constexpr const char* PATH_MISSING_TEXT = "La ruta especificada no existe";
inline constexpr const char* OPEN_FAILED_PREFIX = "Error al abrir directorio: ";

// Logs the call, then opens `path` when it is a folder and otherwise its parent folder; a file
// itself is never opened.
Result<void> open_directory(const std::string& path, Host& host);

}  // namespace zarnowel::commands
