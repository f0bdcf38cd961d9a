// Runs a coroutine on the shared task pool and waits for its value on the
// calling (test) thread, with a generous bound so that a hung task fails the
// test instead of hanging it.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/task_pool.hpp"

namespace zozide::test {

template <class T>
T run_on_pool(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60))
{
    std::future<T> done = boost::asio::co_spawn(pool_executor(), std::move(task), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return done.get();
}

}  // namespace zozide::test
