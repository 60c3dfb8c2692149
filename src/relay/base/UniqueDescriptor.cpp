#include "UniqueDescriptor.h"

#include <unistd.h>

UniqueDescriptor &UniqueDescriptor::operator=(UniqueDescriptor &&other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = other.release();
    }
    return *this;
}

void UniqueDescriptor::reset()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}
