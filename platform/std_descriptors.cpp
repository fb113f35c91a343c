#include "platform/std_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void OpenMissingStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open takes the lowest free number: fd itself, as those below it are open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd)
            close(opened);
    }
}

bool StdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}
