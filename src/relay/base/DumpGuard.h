#pragma once

// Once a program holds a password or a credential, no core file may be
// written of it and no other process of the user may attach to it (read its
// memory through ptrace or /proc/PID/mem): the process is made not dumpable,
// as ssh-agent does. For the rest of its life; calling it again does nothing more.
class DumpGuard {
public:
    DumpGuard() = delete;

    // False when the system refused (the reason is in errno).
    static bool forbidDumps();
    static bool dumpsForbidden();
};
