// Built into the shared library only, whose copy of FFTW is private: when
// the library is unloaded (dlclose, or the end of the process) its kept
// plans are destroyed and its FFTW planner and thread support cleaned up, so
// that nothing it allocated is left behind unreachable. A program that links
// the core shares the process's FFTW with others and must not clean it up
// at exit; its kept plans stay reachable to the end.
#include <fftw3.h>

#include "spectral/spectral.h"

namespace {

struct PrivateFftwCleanup {
    PrivateFftwCleanup() = default;
    PrivateFftwCleanup(const PrivateFftwCleanup&) = delete;
    PrivateFftwCleanup& operator=(const PrivateFftwCleanup&) = delete;
    ~PrivateFftwCleanup() {
        quellmark::ReleasePassPlans();
        fftwf_cleanup_threads();  // also cleans up the planner
    }
};

const PrivateFftwCleanup privateFftwCleanup;

}  // namespace
