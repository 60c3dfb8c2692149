#pragma once

#include "ProxyCredentials.h"

#include <QByteArray>

// The Basic scheme (RFC 7617): "Basic " and the Base64 of user:password,
// both in UTF-8 (what the proxy asks for with charset="UTF-8", and what
// every proxy of today expects).
class BasicAuth {
public:
    static QByteArray authorization(const ProxyCredentials &credentials);
};
