/*
 * Hands the command line to AppMain::run() and exits with its result.
 */
#include "AppMain.h"

int main(int argc, char **argv)
{
    return AppMain::run(argc, argv);
}
