#pragma once

/// The catalogue module `vx`: everything of the device catalogue in one include.
#include "catalogue/cable.h"
#include "base/clock.h"
#include "catalogue/devices.h"
#include "base/errors.h"
#include "catalogue/exflash.h"
#include "catalogue/frontend.h"
#include "catalogue/messages.h"
#include "catalogue/startup.h"
