#pragma once

#include <functional>

namespace kivo::app {

/// Adds `hook` to what runs when the launcher ends: on its ordinary exit
/// (`run_termination_hooks`) and on SIGTERM, SIGINT or SIGHUP (`watch_termination_signals`).
/// Hooks run in the order they were added, on the thread that ends the process, and should
/// be done within a few seconds. Safe from any thread.
void on_termination(std::function<void()> hook);

/// Runs every hook; the ordinary exit path calls it before the process ends. When a
/// termination signal is being handled at the same time, this waits for that instead, which
/// ends the process by the signal.
void run_termination_hooks();

/// From now on SIGTERM, SIGINT and SIGHUP run the hooks on a thread of their own and then end
/// the process by the same signal (a shell reports 128 + its number). A signal the process
/// was started with ignored stays ignored; one it was started with blocked is unblocked.
/// Call once, early in `main`, before other threads start. Programs the launcher starts get
/// default dispositions back: exec resets handled signals.
void watch_termination_signals();

/// Ends the watch that `watch_termination_signals` started and joins its thread, so that no
/// thread of ours outlives `main`: from now on SIGTERM, SIGINT and SIGHUP end the process by
/// their default action. Call it on the ordinary exit, after `run_termination_hooks`; a
/// signal's hooks already running end the process before this returns.
void stop_watching_termination_signals();

}  // namespace kivo::app
