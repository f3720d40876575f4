// The helper process that decodes and filters an untrusted instance. A
// codec that crashes, loops or allocates without bound on a hostile file
// takes down only this process: the server sees a failed instance with the
// reason. The helper is exec'd (not a bare fork of the server), so it starts
// with no lock another of Orthanc's threads held and none of its files, and
// with only the environment it needs: no database password travels along.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin.h"

#ifndef QUELLMARK_WORKER_INSTALLED
#define QUELLMARK_WORKER_INSTALLED ""
#endif

extern char** environ;

namespace quellmark_orthanc {

namespace {

constexpr size_t kKeptStderr = 4096;        // the helper's last words, for the reason
constexpr size_t kMaxAnswerLine = 64 << 20;  // the report; the file follows it

// The test hook the helper honours; passed on only when set.
constexpr const char* kPassedVariables[] = {"QUELLMARK_TEST_ABORT_ON_SOP_INSTANCE_UID"};

bool Executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

std::string SignalText(int number) {
    const char* abbreviation = sigabbrev_np(number);
    const char* description = strsignal(number);
    return std::string(abbreviation ? "SIG" + std::string(abbreviation) : "signal " + std::to_string(number)) +
           (description ? std::string(" (") + description + ")" : "");
}

// The last non-empty line of what the helper printed.
std::string LastLine(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
    const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                   end - (start == std::string::npos ? 0 : start + 1));
    for (char& ch : line)
        if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
    return line.substr(0, 300);
}

DeriveResult Failed(const std::string& reason) {
    DeriveResult result;
    result.error = reason;
    return result;
}

// The child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void Child(int channel, int errors, const char* program, char* const* argv, char* const* envp,
                        const rlimit& memory, const rlimit& cpu, int maxFd) {
    // Ends with the thread that started it, should the server die first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (memory.rlim_cur != RLIM_INFINITY) setrlimit(RLIMIT_AS, &memory);
    setrlimit(RLIMIT_CPU, &cpu);
    if (dup2(channel, 0) < 0 || dup2(channel, 1) < 0 || dup2(errors, 2) < 0) _exit(127);
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
        for (int fd = 3; fd < maxFd; ++fd) close(fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program, argv, envp);
    _exit(127);
}

}  // namespace

std::string FindHelper() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&FindHelper), &info) && info.dli_fname) {
        std::string beside = info.dli_fname;
        const size_t slash = beside.rfind('/');
        beside = (slash == std::string::npos ? std::string(".") : beside.substr(0, slash)) +
                 "/quellmark-orthanc-worker";
        if (Executable(beside)) return beside;
    }
    const std::string installed = QUELLMARK_WORKER_INSTALLED;
    return Executable(installed) ? installed : "";
}

DeriveResult RunIsolated(const Isolation& isolation, Job job, const DeriveRequest& request,
                         const std::string& name, std::string_view dicom) {
    const std::string header = EncodeJob(job, request, name, dicom.size()) + "\n";

    // Everything the child needs, made before the fork.
    std::vector<std::string> variables{"LANG=C"};
    for (const char* key : kPassedVariables)
        if (const char* value = getenv(key)) variables.push_back(std::string(key) + "=" + value);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    std::string program = isolation.program;
    std::vector<char*> argv{&program[0], nullptr};
    rlimit memory{RLIM_INFINITY, RLIM_INFINITY};
    if (isolation.memoryMiB > 0)
        memory.rlim_cur = memory.rlim_max = static_cast<rlim_t>(isolation.memoryMiB) << 20;
    // CPU time counts every thread: a backstop for a helper left running.
    const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    const rlim_t cpuSeconds = static_cast<rlim_t>(isolation.seconds) * static_cast<rlim_t>(cores) + 10;
    const rlimit cpu{cpuSeconds, cpuSeconds + 5};
    rlimit files{};
    const int maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536)) : 65536;

    int channel[2], errors[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return Failed(std::string("cannot start the decoding process: ") + strerror(errno));
    if (pipe2(errors, O_CLOEXEC) != 0) {
        close(channel[0]);
        close(channel[1]);
        return Failed(std::string("cannot start the decoding process: ") + strerror(errno));
    }
    const pid_t pid = fork();
    if (pid == 0) Child(channel[1], errors[1], program.c_str(), argv.data(), envp.data(), memory, cpu, maxFd);
    close(channel[1]);
    close(errors[1]);
    if (pid < 0) {
        close(channel[0]);
        close(errors[0]);
        return Failed(std::string("cannot start the decoding process: ") + strerror(errno));
    }
    fcntl(channel[0], F_SETFL, fcntl(channel[0], F_GETFL) | O_NONBLOCK);
    fcntl(errors[0], F_SETFL, fcntl(errors[0], F_GETFL) | O_NONBLOCK);

    // Both ways at once: the job out, the answer and the messages in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(isolation.seconds);
    size_t sentHeader = 0, sentFile = 0;
    bool writing = true, reading = true, listening = true, timedOut = false, tooLong = false;
    std::vector<unsigned char> answer;
    size_t used = 0;
    std::string messages;
    char buffer[1 << 16];
    while (reading || listening) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {{channel[0], static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0},
                         {listening ? errors[0] : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (writing && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const bool onHeader = sentHeader < header.size();
            const char* data = onHeader ? header.data() + sentHeader : dicom.data() + sentFile;
            const size_t size = onHeader ? header.size() - sentHeader : dicom.size() - sentFile;
            const ssize_t n = size == 0 ? 0 : send(channel[0], data, size, MSG_NOSIGNAL);
            if (n > 0) (onHeader ? sentHeader : sentFile) += static_cast<size_t>(n);
            if (size == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                // All sent, or the helper stopped reading (it died): no more.
                shutdown(channel[0], SHUT_WR);
                writing = false;
            } else if (sentHeader == header.size() && sentFile == dicom.size()) {
                shutdown(channel[0], SHUT_WR);
                writing = false;
            }
        }
        if (reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            // Straight into the answer's storage, grown (and zeroed) once
            // per doubling; `used` of it holds the answer so far.
            if (answer.size() - used < sizeof buffer) answer.resize(std::max(answer.size() * 2, used + sizeof buffer));
            const ssize_t n = recv(channel[0], answer.data() + used, answer.size() - used, 0);
            if (n > 0) {
                used += static_cast<size_t>(n);
                // The file follows its announced size; anything past that is nonsense.
                if (used > kMaxAnswerLine + dicom.size() * 4 + (64u << 20)) {
                    tooLong = true;
                    break;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                reading = false;
                writing = false;
            }
        }
        if (listening && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(errors[0], buffer, sizeof buffer);
            if (n > 0) {
                messages.append(buffer, static_cast<size_t>(n));
                if (messages.size() > 2 * kKeptStderr) messages.erase(0, messages.size() - kKeptStderr);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                listening = false;
            }
        }
    }
    close(channel[0]);
    close(errors[0]);
    answer.resize(used);
    if (timedOut || tooLong) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string said = LastLine(messages);
    const std::string last = said.empty() ? "" : " (its last message: " + said + ")";
    if (timedOut)
        return Failed("decoding took longer than " + std::to_string(isolation.seconds) + " s; its process was stopped");
    if (tooLong) return Failed("the decoding process answered more than the instance can need; it was stopped");
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        std::string why = "the decoding process died of " + SignalText(number);
        if (number == SIGXCPU) why += ", out of CPU time";
        return Failed(why + last);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Failed("the decoding process exited with status " + std::to_string(WEXITSTATUS(status)) + last);

    const auto end = std::find(answer.begin(), answer.end(), static_cast<unsigned char>('\n'));
    if (end == answer.end()) return Failed("the decoding process gave no answer" + last);
    const size_t newline = static_cast<size_t>(end - answer.begin());
    DeriveResult result;
    size_t fileSize = 0;
    std::string error;
    if (!DecodeResult(std::string(answer.begin(), end), &result, &fileSize, &error))
        return Failed("the decoding process answered nonsense: " + error);
    if (answer.size() - newline - 1 != fileSize)
        return Failed("the decoding process's answer was cut short");
    answer.erase(answer.begin(), end + 1);  // in place: the file is not copied again
    result.dicom = std::move(answer);
    return result;
}

}  // namespace quellmark_orthanc
