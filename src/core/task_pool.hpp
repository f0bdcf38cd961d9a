// The shared task pool: the process-wide set of worker threads that runs every
// task command, accept loop, tunnel and probe. Created on first use and never
// destroyed before the process ends.
//
// Each worker is one thread running an io_context of its own, and a task
// stays on the worker it was started on: every completion of a task's I/O,
// timers and posts runs on that same thread, straight from the worker's
// queue, with no hand-over to another thread. New
// tasks go to the workers in turn. A worker that has just run handlers keeps
// polling for ready work for a short while before it sleeps, so that the
// answer a peer sends within that time is taken up without a thread wake-up.
#pragma once

#include <boost/asio/io_context.hpp>

namespace zozide {

using PoolExecutor = boost::asio::io_context::executor_type;

// The executor of the next worker, in turn. Everything a task creates with it
// (sockets, timers, the coroutine itself) runs on that worker's thread.
PoolExecutor pool_executor();

}  // namespace zozide
