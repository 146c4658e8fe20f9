/*
 * Hands the process arguments to programMain and returns its status.
 */
#include "fpgaprog/program_main.h"

int main(int argc, char **argv)
{
    return fpgaprog::programMain(argc, argv);
}
