/*
 * Runs the program with a callback that makes its worker factory.
 */
#include "bleprog/real_workers.h"
#include "bleprog/startup.h"

int main(int argc, char **argv)
{
    return ble::ui::runProgram(argc, argv, [] { return std::make_unique<ble::ui::RealWorkerFactory>(); });
}
