// The shared task pool: one process-wide multi-thread Boost.Asio pool that
// runs every task command, accept loop, tunnel and probe. Created on first use
// and never destroyed before the process ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zozide {

boost::asio::thread_pool& task_pool();

inline boost::asio::any_io_executor pool_executor() { return task_pool().get_executor(); }

}  // namespace zozide
