// The asynchronous run time: a task pool for command calls and periodic tasks, and a small pool
// of its own for the window's controls. Work that blocks on a folder runs on that folder's own
// threads (folder_jobs.hpp), never here.
//
// Nothing that runs on the task pool waits for the engine: an operation that has to wait hands
// the engine a completion, and the engine posts that completion back to the task pool when the
// awaited event arrives. So the pool is never used up by waiting tasks.
#pragma once

#include <chrono>
#include <functional>

namespace zarnowel::runtime {

// Runs `job` on the task pool.
void spawn_task(std::function<void()> job);

// Runs `job` on the control pool: work behind the window's close button and the tray menu,
// which never queues behind command tasks.
void spawn_control(std::function<void()> job);

// Runs `tick` on the task pool at once and then once every `period` until it answers false, one
// tick at a time; between ticks no thread is held. The schedule is fixed from the first tick: when
// ticks run late, the ticks that fell due meanwhile run one after another without waiting until
// the schedule has caught up.
void run_every(std::chrono::steady_clock::duration period, std::function<bool()> tick);

}  // namespace zarnowel::runtime
