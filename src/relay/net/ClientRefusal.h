#pragma once

#include <QString>

#include <optional>
#include <sys/types.h>

// Why a listener turned a client away the moment it was accepted, as much as
// the window and the command need to say so: the owner, when it was found to
// be another user, or else why no owner could be found.
struct ClientRefusal {
    std::optional<uid_t> uid;
    // Without uid: why the client's owner is unknown, one line.
    QString reason;
};
