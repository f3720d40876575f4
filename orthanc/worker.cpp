// quellmark-orthanc-worker: the plugin's helper process. Reads one job (a
// JSON line, then the DICOM file) on its standard input, derives or detects
// exactly as the plugin would in process, and writes the answer (a JSON
// line, then the derived file) on its standard output. Its death is the
// instance's failure and nothing more; the server runs on.
//
// Test hook: QUELLMARK_TEST_ABORT_ON_SOP_INSTANCE_UID=UID makes the helper
// abort, as a crashing codec would, on the source instance with that SOP
// Instance UID. Only this helper honours it; the plugin merely passes it on.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin.h"

using namespace quellmark_orthanc;

namespace {

// A file larger than any instance the readers take is refused unread.
constexpr size_t kMaxInput = size_t{1} << 30;

bool ReadAll(std::string* in) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (in->size() + static_cast<size_t>(n) > kMaxInput) return false;
        in->append(buffer, static_cast<size_t>(n));
    }
}

bool WriteAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(1, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int Answer(const DeriveResult& result) {
    const std::string line = EncodeResult(result) + "\n";
    return WriteAll(line.data(), line.size()) &&
                   WriteAll(reinterpret_cast<const char*>(result.dicom.data()), result.dicom.size())
               ? 0 : 1;
}

}  // namespace

int main() {
    std::string in;
    if (!ReadAll(&in)) {
        std::fprintf(stderr, "quellmark-orthanc-worker: cannot read the job\n");
        return 2;
    }
    const size_t newline = in.find('\n');
    Job job = Job::kDerive;
    DeriveRequest request;
    std::string name, error;
    size_t size = 0;
    if (newline == std::string::npos ||
        !DecodeJob(in.substr(0, newline), &job, &request, &name, &size, &error) ||
        in.size() - newline - 1 != size) {
        std::fprintf(stderr, "quellmark-orthanc-worker: %s\n", error.empty() ? "malformed job" : error.c_str());
        return 2;
    }
    const char* abortOn = std::getenv("QUELLMARK_TEST_ABORT_ON_SOP_INSTANCE_UID");
    if (abortOn && *abortOn && request.sourceSopInstanceUid == abortOn) {
        std::fprintf(stderr, "quellmark-orthanc-worker: test hook: aborting on %s\n", abortOn);
        std::abort();
    }
    const std::string_view file(in.data() + newline + 1, size);
    switch (job) {
        case Job::kDetect: return Answer(DetectInstance(file, name));
        case Job::kPreview: return Answer(PictureInstance(file, false));
        case Job::kSpectrum: return Answer(PictureInstance(file, true));
        case Job::kDerive: break;
    }
    return Answer(DeriveInstance(file, request));
}
