#include "platform/sim/bench.h"
