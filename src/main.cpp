/*
 * Hands control to the application; its result is the exit status.
 */
#include "lib.hpp"

int main() {
    return zarnowel::run();
}
