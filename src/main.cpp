// The application's entry: starts the shared task pool. The window arrives
// with the shell.
#include "core/task_pool.hpp"

int main()
{
    zozide::task_pool();
    return 0;
}
