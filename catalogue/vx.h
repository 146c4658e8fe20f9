#pragma once

/// The catalogue module `vx`: everything of the device catalogue in one include.
#include "base/clock.h"
#include "base/errors.h"
#include "catalogue/cable.h"
#include "catalogue/devices.h"
#include "catalogue/exflash.h"
#include "catalogue/frontend.h"
#include "catalogue/messages.h"
#include "catalogue/startup.h"
