/*
 * Starts programs outside the engine. spawn_process builds a null-terminated argv, spawns the
 * program with every descriptor above standard error closed in the child, and passes the child's
 * pid to a detached thread that reaps it. open_with_default_app checks that the path exists, turns
 * it into a file URI and asks GIO for that URI's default handler.
 */
#include "engine/launch.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "runtime/os_error.hpp"

extern char** environ;

namespace zarnowel::engine {

Result<void> spawn_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_text;
    // argv[0] is the program itself; e.g. program "player" and args {"a.mkv"} give {"player",
    // "a.mkv", nullptr}.
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // The engine's sockets are not close-on-exec: a player that kept the listening socket would
    // hold the BitTorrent port after the program quits, and the next start could not listen.
    posix_spawn_file_actions_t actions;
    int rc = ::posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        return Error{runtime::os_error_text(rc)};
    }
    // Descriptors 0 to 2 stay inherited and every higher one is closed in the child; a failure
    // here skips the spawn.
    rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    if (rc == 0) {
        rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return Error{runtime::os_error_text(rc)};
    }
    try {
        // Waiting on a thread of its own keeps the call from blocking while the player runs;
        // waitpid is retried only when a signal interrupts it.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The player runs all the same; only its exit status stays uncollected.
    }
    return {};
}

Result<void> open_with_default_app(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return Error{runtime::os_error_text(errno)};
    }
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error->message;
        g_error_free(error);
        return Error{text};
    }
    gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!launched) {
        std::string text = error ? error->message : "no application could be started";
        g_clear_error(&error);
        return Error{text};
    }
    return {};
}

}  // namespace zarnowel::engine
