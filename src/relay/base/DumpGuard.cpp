#include "DumpGuard.h"

#include <sys/prctl.h>

bool DumpGuard::forbidDumps()
{
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

bool DumpGuard::dumpsForbidden()
{
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}
