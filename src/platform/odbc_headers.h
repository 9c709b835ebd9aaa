// The ODBC headers. On Windows they need <windows.h> first (odbc32's types come from it);
// unixODBC's stand alone. The line database includes them through here so that it keeps
// no operating-system conditional of its own.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
