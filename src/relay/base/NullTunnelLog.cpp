#include "NullTunnelLog.h"

NullTunnelLog &NullTunnelLog::instance()
{
    static NullTunnelLog log;
    return log;
}
