#pragma once

#include <QString>

// Reads a proxy host typed by the user. An IPv6 address in brackets, the form
// it takes in URLs and "host:port" texts ("[::1]", "[fe80::1%eth0]"), gives the
// address inside ("::1"); blanks around are allowed, as for a bare address.
// Any other text is returned unchanged, to be read as an address or looked up.
QString unbracketedHost(const QString &text);
