#pragma once

#include "base/errors.h"

/// The flash stayed busy past the deadline of the operation that waited for it.
class SpiFlashTimeout : public vx::CableError {
public:
    using vx::CableError::CableError;
};
