#include "platform/sim/sim_line.h"
