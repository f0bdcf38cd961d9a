// The task pool's threading contract: a task's completions all run on the
// worker it was started on, also when it awaits a task on another worker, and
// new tasks are spread over more than one worker.
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/task_pool.hpp"
#include "support/run_on_pool.hpp"

namespace zozide {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<std::thread::id> thread_of_task()
{
    co_return std::this_thread::get_id();
}

// The threads the task found itself on after each kind of wait.
asio::awaitable<std::vector<std::thread::id>> threads_after_waits()
{
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::thread::id> seen{std::this_thread::get_id()};

    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    seen.push_back(std::this_thread::get_id());

    co_await asio::post(ex, asio::use_awaitable);
    seen.push_back(std::this_thread::get_id());

    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(listener.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await listener.async_accept(asio::use_awaitable);
    seen.push_back(std::this_thread::get_id());
    char byte = 'x';
    co_await asio::async_write(client, asio::buffer(&byte, 1), asio::use_awaitable);
    co_await asio::async_read(server, asio::buffer(&byte, 1), asio::use_awaitable);
    seen.push_back(std::this_thread::get_id());

    // A task started on the next worker, awaited from this one.
    std::thread::id other = co_await asio::co_spawn(pool_executor(), thread_of_task(), asio::use_awaitable);
    EXPECT_NE(other, seen.front());
    seen.push_back(std::this_thread::get_id());
    co_return seen;
}

TEST(TaskPool, ATaskRunsOnItsWorkerAfterEveryWait)
{
    auto seen = test::run_on_pool(threads_after_waits());
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_NE(seen.front(), std::this_thread::get_id());
    for (auto id : seen) EXPECT_EQ(id, seen.front());
}

TEST(TaskPool, NewTasksGoToMoreThanOneWorker)
{
    std::set<std::thread::id> workers;
    for (int i = 0; i < 8; ++i) workers.insert(test::run_on_pool(thread_of_task()));
    EXPECT_GT(workers.size(), 1u);
    EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace zozide
