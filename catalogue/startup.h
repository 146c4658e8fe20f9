#pragma once

#include <string>

/// Start-up of the catalogue module, in the order the programs need it:
///
///     int main() {
///         try {
///             vx::useExecutableFolderAsWorkingFolder();
///             vx::initialise();
///         } catch (const std::exception &e) {
///             std::cerr << e.what() << '\n';   // nothing on standard output
///             return 1;
///         }
///         ...
///     }
namespace vx {

/// Makes the folder of the running executable (as the operating system reports it through
/// /proc/self/exe, never argv[0]) the current working folder, and records the executable's
/// absolute path as ABSPATH().
/// @return the folder made current.
/// @throws vx::Error when the executable's path cannot be read or the folder cannot be entered.
std::string useExecutableFolderAsWorkingFolder();

/// The absolute path of the running executable, once useExecutableFolderAsWorkingFolder()
/// has run; empty before.
std::string ABSPATH();

/// Builds the catalogue once, in this order: the settings store, the message list and the
/// queues, the device constants and EFlash, the SPI flash catalogue from "data/spi/spi.ini",
/// the device tables, then the saved cable from "./data/output/cable.uidb". Relative paths
/// resolve in the current working folder. A second call after a successful one does nothing.
/// @throws vx::FileFormatError for a malformed spi.ini or store file (naming file and line);
///         the catalogue then stays uninitialised and the call may be repeated.
void initialise();

/// @return whether initialise() has completed.
bool isInitialised();

/// Empties the process-wide state (SPI flash catalogue, saved cable, queues, message list)
/// and forgets initialise(), so a test may initialise again in another folder.
void resetForTests();

} // namespace vx
