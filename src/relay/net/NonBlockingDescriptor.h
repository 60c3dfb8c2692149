#pragma once

#include <QtGlobal>

// Switches a descriptor the program was given (standard input or output) to
// non-blocking mode for as long as the event loop serves it, and gives it back
// with the flags it had: the descriptor is shared with whoever started us.
// A regular file is left as it is (it is always ready); a pipe is grown so
// that it is read and written in fewer, larger steps.
class NonBlockingDescriptor {
public:
    explicit NonBlockingDescriptor(int fd) : m_fd(fd) {}
    ~NonBlockingDescriptor() { restore(); }
    NonBlockingDescriptor(const NonBlockingDescriptor &) = delete;
    NonBlockingDescriptor &operator=(const NonBlockingDescriptor &) = delete;

    struct Outcome {
        // errno when the descriptor cannot be looked at (closed), 0 otherwise.
        int err = 0;
        bool failed() const { return err != 0; }
    };

    Outcome enable(qsizetype pipeSize);
    bool isSocket() const { return m_isSocket; }
    void restore();

private:
    int m_fd;
    int m_savedFlags = -1;
    bool m_isSocket = false;
};
