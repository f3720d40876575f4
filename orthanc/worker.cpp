// quellmark-orthanc-worker: the plugin's helper process. Reads jobs (each a
// JSON line, then the DICOM file) on its standard input, derives or detects
// exactly as the plugin would in process, and writes each answer (a JSON
// line, then the derived file) on its standard output, until the input ends. Its death is the
// instance's failure and nothing more; the server runs on.
//
// Test hook: QUELLMARK_TEST_ABORT_ON_SOP_INSTANCE_UID=UID makes the helper
// abort, as a crashing codec would, on the source instance with that SOP
// Instance UID. Only this helper honours it; the plugin merely passes it on.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
constexpr size_t kMaxLine = 1 << 20;

// Standard input, framed: a job's line, then exactly its file.
class Input {
public:
    // false at the end of input (before a job) or on a read error.
    bool Line(std::string* line) {
        for (;;) {
            const size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                line->assign(pending_, 0, newline);
                pending_.erase(0, newline + 1);
                return true;
            }
            if (pending_.size() > kMaxLine || !Fill()) return false;
        }
    }

    // The next `size` bytes into `out`, read straight into it.
    bool Exact(size_t size, std::string* out) {
        if (size > kMaxInput) return false;
        out->clear();
        const size_t first = std::min(size, pending_.size());
        out->assign(pending_, 0, first);
        pending_.erase(0, first);
        out->resize(size);
        size_t have = first;
        while (have < size) {
            const ssize_t n = read(0, &(*out)[have], size - have);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            have += static_cast<size_t>(n);
        }
        return true;
    }

private:
    bool Fill() {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = read(0, buffer, sizeof buffer);
            if (n > 0) {
                pending_.append(buffer, static_cast<size_t>(n));
                return true;
            }
            if (n == 0 || errno != EINTR) return false;
        }
    }

    std::string pending_;
};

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

bool Answer(const DeriveResult& result) {
    const std::string line = EncodeResult(result) + "\n";
    return WriteAll(line.data(), line.size()) &&
           WriteAll(reinterpret_cast<const char*>(result.dicom.data()), result.dicom.size());
}

DeriveResult Work(Job job, const DeriveRequest& request, const std::string& name,
                  std::string_view file) {
    switch (job) {
        case Job::kDetect: return DetectInstance(file, name);
        case Job::kPreview: return PictureInstance(file, false);
        case Job::kSpectrum: return PictureInstance(file, true);
        case Job::kDerive: break;
    }
    return DeriveInstance(file, request);
}

}  // namespace

int main() {
    // SIGPIPE: a plugin gone away is a write error, handled as such.
    signal(SIGPIPE, SIG_IGN);
    Input input;
    std::string line, file;
    // One job after the other until the plugin closes the input.
    while (input.Line(&line)) {
        Job job = Job::kDerive;
        DeriveRequest request;
        std::string name, error;
        size_t size = 0;
        if (!DecodeJob(line, &job, &request, &name, &size, &error) || !input.Exact(size, &file)) {
            std::fprintf(stderr, "quellmark-orthanc-worker: %s\n",
                         error.empty() ? "malformed job" : error.c_str());
            return 2;
        }
        const char* abortOn = std::getenv("QUELLMARK_TEST_ABORT_ON_SOP_INSTANCE_UID");
        if (abortOn && *abortOn && request.sourceSopInstanceUid == abortOn) {
            std::fprintf(stderr, "quellmark-orthanc-worker: test hook: aborting on %s\n", abortOn);
            std::abort();
        }
        if (!Answer(Work(job, request, name, file))) return 1;
    }
    return 0;
}
