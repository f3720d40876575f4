// The grid detections a front end shows on one image: the detail-layer
// voting that decides on line correction, and detection methods 1 and 3 on
// the image, method 2 on the level-1 band of a two-level Laplacian pyramid
// (the image it is made for). The front ends reach the core's detections only
// through here.
#ifndef QUELLMARK_HOST_DETECT_H
#define QUELLMARK_HOST_DETECT_H

#include <cstddef>
#include <vector>

#include "host/sequence.h"

namespace quellmark_host {

struct DetectionResult {
    const char* key;          // stable name: "fine", "method1", "method2", "method3"
    const char* description;  // human-readable
    std::size_t width;        // the image it ran on
    std::size_t height;
    PeakSummary peak;
    bool isFine;  // the voting FilterBegin runs
};

// The four detections, in the order above, on a width x height image of at
// least 4 x 4 pixels (the votings need 768 and the central window 513 in both
// directions; below that they report no peak).
std::vector<DetectionResult> DetectGrid(const std::vector<int>& pixels, std::size_t width,
                                        std::size_t height);

// The grid a filtering sequence would find, without filtering: the one
// detection the library runs at the first call whose code asks for the
// notch, on the image that call would get (the image itself, or that level's
// band of the pyramid RunSequence builds). For front ends that detect with
// the filter's own options.
struct GridSearch {
    bool asked = false;     // some level's code asks for the notch
    int level = 0;          // the level of the first such call
    int method = 0;         // the detection method the library picks there
    std::size_t width = 0;  // the image the detection ran on
    std::size_t height = 0;
    PeakSummary peak;  // found or not, in that image's spectrum
};

// levels and codes as for RunSequence (levels 1: the image itself; codes one
// for all levels or one per level). A line list's pre-fill is left out.
GridSearch FindGrid(const std::vector<int>& pixels, std::size_t width, std::size_t height,
                    int levels, const std::vector<int>& codes);

}  // namespace quellmark_host

#endif
