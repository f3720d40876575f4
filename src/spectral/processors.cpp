// The operating system's processor count, for the filtering pass's threads.
#include "spectral/spectral.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quellmark {

int CountProcessors() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const long n = static_cast<long>(info.dwNumberOfProcessors);
#else
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    return n < 1 ? 1 : (n > 1024 ? 1024 : static_cast<int>(n));
}

}  // namespace quellmark
