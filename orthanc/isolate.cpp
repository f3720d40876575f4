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

constexpr size_t kKeptStderr = 4096;         // the helper's last words, for the reason
constexpr size_t kMaxAnswerLine = 64 << 20;  // the report; the file follows it

// The test hook the helper honours; passed on only when set.
constexpr const char* kPassedVariables[] = {"QUELLMARK_TEST_ABORT_ON_SOP_INSTANCE_UID"};

bool Executable(const std::string& path) {
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::string SignalText(int number) {
    const char* abbreviation = sigabbrev_np(number);
    const char* description = strsignal(number);
    return std::string(abbreviation ? "SIG" + std::string(abbreviation)
                                    : "signal " + std::to_string(number)) +
           (description ? std::string(" (") + description + ")" : "");
}

// The last non-empty line of what the helper printed.
std::string LastLine(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' '))
        --end;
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
[[noreturn]] void Child(int channel, int errors, const char* program, char* const* argv,
                        char* const* envp, const rlimit& memory, const rlimit& cpu, int maxFd) {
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

Helper::~Helper() { Close(); }

bool Helper::Spawn(const Isolation& isolation, std::string* error) {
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
    // CPU time counts every thread and every job of the helper: a backstop
    // for one left running, not a limit on a busy one.
    const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    const rlim_t cpuSeconds = static_cast<rlim_t>(isolation.seconds) * static_cast<rlim_t>(cores) *
                                  static_cast<rlim_t>(std::max(1, isolation.jobs)) +
                              10;
    const rlimit cpu{cpuSeconds, cpuSeconds + 5};
    rlimit files{};
    const int maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536))
                          : 65536;

    int channel[2], errors[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        *error = std::string("cannot start the decoding process: ") + strerror(errno);
        return false;
    }
    if (pipe2(errors, O_CLOEXEC) != 0) {
        *error = std::string("cannot start the decoding process: ") + strerror(errno);
        close(channel[0]);
        close(channel[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0)
        Child(channel[1], errors[1], program.c_str(), argv.data(), envp.data(), memory, cpu, maxFd);
    close(channel[1]);
    close(errors[1]);
    if (pid < 0) {
        *error = std::string("cannot start the decoding process: ") + strerror(errno);
        close(channel[0]);
        close(errors[0]);
        return false;
    }
    fcntl(channel[0], F_SETFL, fcntl(channel[0], F_GETFL) | O_NONBLOCK);
    fcntl(errors[0], F_SETFL, fcntl(errors[0], F_GETFL) | O_NONBLOCK);
    pid_ = pid;
    channel_ = channel[0];
    errors_ = errors[0];
    jobs_ = 0;
    return true;
}

int Helper::Reap(bool kill) {
    if (pid_ <= 0) return 0;
    if (kill) ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    close(channel_);
    close(errors_);
    pid_ = -1;
    channel_ = errors_ = -1;
    return status;
}

void Helper::Close() {
    if (pid_ <= 0) return;
    // End of input: the helper exits after its last answer; one that does
    // not within a second is killed.
    shutdown(channel_, SHUT_WR);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            close(channel_);
            close(errors_);
            pid_ = -1;
            channel_ = errors_ = -1;
            return;
        }
        usleep(10000);
    }
    Reap(true);
}

DeriveResult Helper::Run(const Isolation& isolation, Job job, const DeriveRequest& request,
                         const std::string& name, std::string_view dicom) {
    std::string error;
    // A kept helper that ended while idle (killed from outside) is no
    // verdict on this instance: a fresh one takes it.
    int idleStatus = 0;
    if (pid_ > 0 && waitpid(pid_, &idleStatus, WNOHANG) == pid_) {
        close(channel_);
        close(errors_);
        pid_ = -1;
        channel_ = errors_ = -1;
    }
    if (pid_ <= 0 && !Spawn(isolation, &error)) return Failed(error);
    const std::string header = EncodeJob(job, request, name, dicom.size()) + "\n";

    // Both ways at once: the job out, the answer and the messages in.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(isolation.seconds);
    size_t sentHeader = 0, sentFile = 0;
    bool writing = true, ended = false, timedOut = false, nonsense = false;
    std::vector<unsigned char> answer;
    size_t used = 0, newline = std::string::npos, expected = 0;
    DeriveResult result;
    std::string messages;
    char buffer[1 << 16];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {{channel_, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0},
                         {errors_, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) {
            ended = true;
            break;
        }
        if (ready <= 0) continue;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(errors_, buffer, sizeof buffer);
            if (n > 0) {
                messages.append(buffer, static_cast<size_t>(n));
                if (messages.size() > 2 * kKeptStderr)
                    messages.erase(0, messages.size() - kKeptStderr);
            }
        }
        if (writing && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const bool onHeader = sentHeader < header.size();
            const char* data = onHeader ? header.data() + sentHeader : dicom.data() + sentFile;
            const size_t size = onHeader ? header.size() - sentHeader : dicom.size() - sentFile;
            const ssize_t n = size == 0 ? 0 : send(channel_, data, size, MSG_NOSIGNAL);
            if (n > 0) (onHeader ? sentHeader : sentFile) += static_cast<size_t>(n);
            // All sent, or the helper stopped reading (it died).
            if ((sentHeader == header.size() && sentFile == dicom.size()) ||
                (n < 0 && errno != EAGAIN && errno != EINTR))
                writing = false;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Straight into the answer's storage, grown (and zeroed) once
            // per doubling; `used` of it holds the answer so far.
            if (answer.size() - used < sizeof buffer)
                answer.resize(std::max(answer.size() * 2, used + sizeof buffer));
            const ssize_t n = recv(channel_, answer.data() + used, answer.size() - used, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ended = true;  // the helper is gone
                break;
            }
            if (n < 0) continue;
            const size_t before = used;
            used += static_cast<size_t>(n);
            if (newline == std::string::npos) {
                const auto end = std::find(answer.begin() + static_cast<std::ptrdiff_t>(before),
                                           answer.begin() + static_cast<std::ptrdiff_t>(used),
                                           static_cast<unsigned char>('\n'));
                if (end != answer.begin() + static_cast<std::ptrdiff_t>(used)) {
                    newline = static_cast<size_t>(end - answer.begin());
                    size_t fileSize = 0;
                    if (!DecodeResult(std::string(answer.begin(), end), &result, &fileSize,
                                      &error)) {
                        nonsense = true;
                        break;
                    }
                    expected = newline + 1 + fileSize;
                } else if (used > kMaxAnswerLine) {
                    nonsense = true;
                    break;
                }
            }
            if (newline != std::string::npos && used >= expected) break;
        }
    }
    const std::string said = LastLine(messages);
    const std::string last = said.empty() ? "" : " (its last message: " + said + ")";
    if (timedOut) {
        Reap(true);
        return Failed("decoding took longer than " + std::to_string(isolation.seconds) +
                      " s; its process was stopped");
    }
    if (nonsense || (newline != std::string::npos && used > expected)) {
        Reap(true);
        return Failed("the decoding process answered nonsense" +
                      (error.empty() ? "" : ": " + error));
    }
    if (ended) {
        const int status = Reap(false);
        if (WIFSIGNALED(status)) {
            const int number = WTERMSIG(status);
            std::string why = "the decoding process died of " + SignalText(number);
            if (number == SIGXCPU) why += ", out of CPU time";
            return Failed(why + last);
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            return Failed("the decoding process exited with status " +
                          std::to_string(WEXITSTATUS(status)) + last);
        return Failed("the decoding process ended without an answer" + last);
    }
    answer.resize(used);
    answer.erase(answer.begin(),
                 answer.begin() + static_cast<std::ptrdiff_t>(newline + 1));  // in place
    result.dicom = std::move(answer);
    if (++jobs_ >= std::max(1, isolation.jobs)) Close();
    return result;
}

DeriveResult RunIsolated(const Isolation& isolation, Job job, const DeriveRequest& request,
                         const std::string& name, std::string_view dicom) {
    Helper helper;
    return helper.Run(isolation, job, request, name, dicom);
}

}  // namespace quellmark_orthanc
