#include "lib.hpp"

#include <cstdio>

namespace zarnowel {

int run() {
    std::fputs("Zarnowel 0.6.0: the desktop window is not built yet\n", stderr);
    return 1;
}

}  // namespace zarnowel
