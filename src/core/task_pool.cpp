#include "core/task_pool.hpp"

#include <algorithm>
#include <thread>

namespace zozide {

boost::asio::thread_pool& task_pool()
{
    // Leaked on purpose: detached tasks may still run while static objects are
    // destroyed at exit, and the pool must outlive them.
    static auto* pool = new boost::asio::thread_pool(
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
    return *pool;
}

}  // namespace zozide
