// The progress count lives with the public headers, since library users share it.
#pragma once

#include "gleamix/progress.h"
