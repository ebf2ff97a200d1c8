// The asynchronous run time: a task pool for command calls and long-lived tasks, and a separate
// pool for blocking jobs that nobody waits for.
#pragma once

#include <functional>

namespace zarnowel::runtime {

// Runs `job` on the task pool.
void spawn_task(std::function<void()> job);

// Runs `job` on the blocking pool.
void spawn_blocking(std::function<void()> job);

}  // namespace zarnowel::runtime
