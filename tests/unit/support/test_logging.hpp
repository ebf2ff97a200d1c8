// Sets up the process-wide log once per test process, in a temporary data folder removed at exit.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "logging/log.hpp"

namespace zarnowel::testing {

inline void ensure_test_logging() {
    struct DataFolder {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("zarnowel-unit-log-" + std::to_string(::getpid()));
        ~DataFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const DataFolder folder = [] {
        DataFolder created;
        logging::init_logging(created.path);
        return created;
    }();
}

}  // namespace zarnowel::testing
