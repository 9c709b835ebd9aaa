// <windows.h> for this program's sources. The core's DialogWindow has a member named
// LoadString, which the header's LoadString macro would rename to LoadStringW in one file
// and not in another; every source here includes windows.h through this file instead.
#pragma once

#include <windows.h>

#undef LoadString
