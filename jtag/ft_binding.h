#pragma once

#include "jtag/cable_port.h"

#include <memory>

/// The process-wide cable access layer: a program binds its backend (libftdi or the emulator)
/// once at start-up; every programming object opens its cable through it.
namespace ft {

/// Binds @p access as the process-wide access layer, replacing any earlier one.
/// @param access the backend; nullptr unbinds
void bindAccess(std::unique_ptr<CableAccess> access);

/// @return whether an access layer is bound.
bool hasAccess();

/// @return the bound access layer.
/// @throws vx::CableError when none is bound
CableAccess &access();

/// Unbinds the access layer (tests that bind their own emulator per case).
void resetAccessForTests();

} // namespace ft
