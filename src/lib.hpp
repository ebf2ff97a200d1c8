// Program start-up: builds the window shell, wires the host and runs the event loop.
#pragma once

namespace zarnowel {

// Runs the program; answers the process exit code.
int run();

}  // namespace zarnowel
