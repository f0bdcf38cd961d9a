// The application's entry. Reads no option of its own.
#include "shell/run.hpp"

int main()
{
    zozide::shell::run();
}
