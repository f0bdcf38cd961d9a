#include "core/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zozide {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How long a worker that ran handlers keeps polling before it sleeps. It
// covers the turn-around of a peer on the same machine (a loopback viewer, a
// device on the local network), and costs nothing while the pool is idle.
constexpr auto spin_window = std::chrono::microseconds(50);

class Worker {
public:
    Worker() : guard_(context_.get_executor())
    {
        // The worker's reactor is made now, with its descriptors, rather than
        // by the first timer or socket of the first task that lands here.
        asio::steady_timer warm(context_);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "zozide-pool");
            run();
        });
    }

    PoolExecutor executor() { return context_.get_executor(); }

private:
    void run()
    {
        for (;;) {
            context_.run_one();  // sleeps until there is work
            auto idle_since = Clock::now();
            while (Clock::now() - idle_since < spin_window) {
                if (context_.poll() > 0) idle_since = Clock::now();
            }
        }
    }

    // One thread per context: its handlers run without another thread's
    // hand-over, and posts from the worker itself stay in its own queue.
    asio::io_context context_{1};
    asio::executor_work_guard<PoolExecutor> guard_;
    std::thread thread_;
};

class TaskPool {
public:
    explicit TaskPool(std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) workers_.push_back(std::make_unique<Worker>());
    }

    PoolExecutor next()
    {
        return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->executor();
    }

private:
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace

PoolExecutor pool_executor()
{
    // Leaked on purpose: detached tasks may still run while static objects are
    // destroyed at exit, and the workers must outlive them.
    static auto* pool = new TaskPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
    return pool->next();
}

}  // namespace zozide
