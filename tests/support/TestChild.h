#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" char **environ;

// Children of the tests, started with posix_spawn: a program, or this test
// executable again with a flag that makes it a child harness.
namespace testchild {

// This test executable followed by `arguments`.
inline std::vector<std::string> self(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), std::filesystem::read_symlink("/proc/self/exe").string());
    return arguments;
}

struct Options {
    // Standard input, output and error (-1: the test's own).
    int in = -1;
    int out = -1;
    int err = -1;
    // The process group to join (0: one of its own); none: the test's.
    std::optional<pid_t> group;
    // The whole environment; none: the test's (FIREBIRD_LOCK, TMPDIR and the like go along).
    std::optional<std::vector<std::string>> environment;
};

// Starts `arguments` (the program first, looked up in PATH); -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string> &arguments, const Options &options = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.in >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.in, 0);
    if (options.out >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.out, 1);
    if (options.err >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.err, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, *options.group);
    }
    const auto pointers = [](std::vector<std::string> &strings) {
        std::vector<char *> list;
        for (std::string &s : strings)
            list.push_back(s.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<std::string> argCopies = arguments;
    std::vector<char *> argv = pointers(argCopies);
    std::vector<std::string> envCopies = options.environment.value_or(std::vector<std::string>{});
    std::vector<char *> envp = pointers(envCopies);
    pid_t pid = -1;
    if (argv[0] == nullptr ||
        posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), options.environment ? envp.data() : environ) !=
            0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// A running child whose standard input and output are pipes of the test's;
// killed and reaped when it goes out of scope before it has been waited for.
class Child {
public:
    explicit Child(const std::vector<std::string> &arguments, Options options = {})
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        options.in = in[0];
        options.out = out[1];
        m_pid = spawn(arguments, options);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Child()
    {
        closeInput();
        if (m_out >= 0)
            ::close(m_out);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void send(const std::string &text) { (void)!::write(m_in, text.data(), text.size()); }
    void closeInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }
    // The next line, without its end; empty when the output ended.
    std::string readLine()
    {
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            if (!fill())
                return std::exchange(m_buffer, {});
        }
    }
    // The rest of the output, up to its end.
    std::string readAll()
    {
        while (fill()) {
        }
        return std::exchange(m_buffer, {});
    }
    // The wait status, once the child has ended.
    int wait()
    {
        int status = -1;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid)
            m_pid = -1;
        return status;
    }

private:
    bool fill()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_buffer.append(buffer, static_cast<size_t>(n));
            return true;
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// A child's whole standard output, once it has ended (its input is closed at once).
inline std::string outputOf(const std::vector<std::string> &arguments, Options options = {})
{
    Child child(arguments, std::move(options));
    child.closeInput();
    std::string out = child.readAll();
    child.wait();
    return out;
}

} // namespace testchild
