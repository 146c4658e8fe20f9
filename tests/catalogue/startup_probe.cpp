// A tiny program that starts the way the real programs do and prints one line about what
// it loaded: "folder=<working folder>|spi=<count>|first=<first flash>|cable=<cable name>".
#include "catalogue/cable.h"
#include "catalogue/exflash.h"
#include "catalogue/startup.h"

#include <exception>
#include <iostream>
#include <string>

int main()
{
    std::string folder;
    try {
        folder = vx::useExecutableFolderAsWorkingFolder();
        vx::initialise();
    } catch (const std::exception &e) {
        std::cerr << "startup_probe: " << e.what() << '\n';
        return 1;
    }
    const auto names = vx::spiFlashes();
    std::cout << "folder=" << folder << "|spi=" << names.size()
              << "|first=" << (names.empty() ? "-" : names[0]) << "|cable=" << vx::cable()->name << std::endl;
    return 0;
}
