// Program start-up: builds the window shell, wires the host and runs the event loop.
#pragma once

#include "runtime/result.hpp"
#include "shell/shell.hpp"

namespace zarnowel {

// Runs the program; answers the process exit code when the shell's loop returns.
int run();

// The setup hook: called once by the shell on the event-loop thread after the window "main"
// exists. Brings up the data folder, logging and the engine, registers the shared engine, shows
// the tray icon and starts the statistics task.
Result<void> setup_app(const shell::ShellHandle& app);

}  // namespace zarnowel
