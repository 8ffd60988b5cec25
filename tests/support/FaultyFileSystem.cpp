#define FUSE_USE_VERSION 34

#include "tests/support/FaultyFileSystem.h"

#include "tests/support/TestSupport.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support
{
namespace
{
constexpr fuse_ino_t rootInode = FUSE_ROOT_ID;

constexpr const char* connections = "/sys/fs/fuse/connections";

// The mounts of this thread, and of those it starts, in a namespace of their own, where the
// FUSE connections can be aborted: once.
const std::string& privateMounts()
{
    static const std::string why = [] () -> std::string {
        if (::unshare (CLONE_NEWNS) != 0)
            return std::string ("unshare: ") + std::strerror (errno);
        if (::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string ("making the mounts private: ") + std::strerror (errno);
        if (::mount ("fusectl", connections, "fusectl", 0, nullptr) != 0 && errno != EBUSY)
            return std::string ("mounting fusectl: ") + std::strerror (errno);
        return {};
    }();
    return why;
}

// A process whose thread is held in a call that the server in the same process was to
// answer never finishes dying: the kernel waits for the answer (a held read, the flush of a
// file closed as the process ends), and lets go of the connection only once the process is
// gone. So a process of its own watches this one and aborts the mount's connection once its
// main thread has ended (or the test's process is gone), which ends every such wait.
pid_t startGuardian (const std::filesystem::path& mountPoint, std::string& why)
{
    struct stat info {};
    if (::stat (mountPoint.c_str(), &info) != 0)
    {
        why = std::string ("stat of the mount: ") + std::strerror (errno);
        return -1;
    }
    // The connection is named by the kernel's number of the mount's device.
    const auto connection = std::to_string ((major (info.st_dev) << 20) | minor (info.st_dev));
    const auto abortFile = std::string (connections) + "/" + connection + "/abort";
    const int aborter = ::open (abortFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (aborter < 0)
    {
        why = abortFile + ": " + std::strerror (errno);
        return -1;
    }
    const auto watchedStat = "/proc/" + std::to_string (::getpid()) + "/stat";

    const pid_t guardian = ::fork();
    if (guardian == 0)
    {
        // System calls only: the process it was forked from has threads. Out of the test's
        // process group, which may be killed whole, and holding no copy of its files.
        ::setpgid (0, 0);
        ::dup2 (aborter, 0);
        ::close_range (1, ~0u, 0);
        for (;;)
        {
            const int fd = ::open (watchedStat.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            char text[1024];
            const auto got = ::read (fd, text, sizeof (text) - 1);
            ::close (fd);
            if (got <= 0)
                break;
            // The state follows the command's closing parenthesis.
            const char* end = nullptr;
            for (ssize_t i = 0; i < got; ++i)
                if (text[i] == ')')
                    end = text + i;
            if (end == nullptr || end + 2 >= text + got || end[2] == 'Z' || end[2] == 'X')
                break;
            const timespec pause { 0, 20 * 1000 * 1000 };
            ::nanosleep (&pause, nullptr);
        }
        [[maybe_unused]] const auto written = ::write (0, "1", 1);
        ::_exit (0);
    }
    ::close (aborter);
    if (guardian < 0)
        why = std::string ("fork: ") + std::strerror (errno);
    return guardian;
}
} // namespace

struct FaultyFileSystem::Server
{
    using Clock = std::chrono::steady_clock;

    // A request not answered yet, and how to answer it as if it had never been held.
    struct Held
    {
        std::function<void()> answer;
        Clock::time_point since;
    };

    struct Entry
    {
        std::string name;
        File file;
        bool holding = false; // every request held
        bool released = false; // reads from holdFrom on go through
        bool cut = false;
        bool givenUp = false;
        int reads = 0, opens = 0, closes = 0, openNow = 0, heldSoFar = 0;
        std::vector<Held> held;
    };

    static Server& of (fuse_req_t request) { return *static_cast<Server*> (fuse_req_userdata (request)); }

    // The entry of an inode, or nullptr; under the lock.
    Entry* entryOf (fuse_ino_t inode)
    {
        return inode >= 2 && inode - 2 < entries.size() ? &entries[inode - 2] : nullptr;
    }

    // The entry of the name, or nullptr; under the lock.
    Entry* named (const std::string& name)
    {
        for (auto& entry : entries)
            if (entry.name == name)
                return &entry;
        return nullptr;
    }

    const Entry* named (const std::string& name) const { return const_cast<Server*> (this)->named (name); }

    // One of the counts of the named entry; 0 for a name not served.
    int count (const std::string& name, int Entry::*which) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto* entry = named (name);
        return entry != nullptr ? entry->*which : 0;
    }

    // Answers the request now, with the lock let go, or keeps the answer for later when its
    // file is held.
    void answerOrHold (std::unique_lock<std::mutex>& lock, Entry* entry, std::function<void()> answer,
                       bool holdThisOne = false)
    {
        if (entry != nullptr && (entry->holding || holdThisOne))
        {
            entry->held.push_back ({ std::move (answer), Clock::now() });
            ++entry->heldSoFar;
            changed.notify_all();
            return;
        }
        lock.unlock();
        answer();
    }

    // The entry, or nullptr once the request has been refused (ENOENT) with the lock let go.
    static Entry* orRefused (std::unique_lock<std::mutex>& lock, fuse_req_t request, Entry* entry)
    {
        if (entry == nullptr)
        {
            lock.unlock();
            fuse_reply_err (request, ENOENT);
        }
        return entry;
    }

    static bool attributes (fuse_ino_t inode, const std::filesystem::path& backing, struct stat& info)
    {
        info = {};
        if (inode == rootInode)
        {
            info.st_mode = S_IFDIR | 0755;
            info.st_nlink = 2;
        }
        else
        {
            if (::stat (backing.c_str(), &info) != 0)
                return false;
            info.st_mode = S_IFREG | 0444;
            info.st_nlink = 1;
        }
        info.st_ino = inode;
        return true;
    }

    static void serve (fuse_req_t request, const std::filesystem::path& backing, size_t size, off_t offset)
    {
        std::vector<char> bytes (size);
        const int fd = ::open (backing.c_str(), O_RDONLY | O_CLOEXEC);
        const auto got = fd >= 0 ? ::pread (fd, bytes.data(), size, offset) : -1;
        if (fd >= 0)
            ::close (fd);
        if (got < 0)
            fuse_reply_err (request, EIO);
        else
            fuse_reply_buf (request, bytes.data(), (size_t) got);
    }

    static void answerEntry (fuse_req_t request, fuse_ino_t inode, const std::filesystem::path& backing)
    {
        fuse_entry_param entry {};
        if (inode == 0 || ! attributes (inode, backing, entry.attr))
        {
            fuse_reply_err (request, ENOENT);
            return;
        }
        entry.ino = inode;
        fuse_reply_entry (request, &entry); // no time-outs: a file cut short shows at once
    }

    static void answerAttributes (fuse_req_t request, fuse_ino_t inode, const std::filesystem::path& backing)
    {
        struct stat info {};
        if (! attributes (inode, backing, info))
            fuse_reply_err (request, ENOENT);
        else
            fuse_reply_attr (request, &info, 0.0);
    }

    static void lookup (fuse_req_t request, fuse_ino_t parent, const char* name)
    {
        auto& server = of (request);
        std::unique_lock<std::mutex> lock (server.mutex);
        auto* entry = orRefused (lock, request, parent == rootInode ? server.named (name) : nullptr);
        if (entry == nullptr)
            return;
        const auto inode = (fuse_ino_t) (entry - server.entries.data()) + 2;
        server.answerOrHold (lock, entry, [request, inode, backing = entry->file.backing] {
            answerEntry (request, inode, backing);
        });
    }

    static void getattr (fuse_req_t request, fuse_ino_t inode, fuse_file_info*)
    {
        auto& server = of (request);
        std::unique_lock<std::mutex> lock (server.mutex);
        auto* entry = server.entryOf (inode);
        if (entry == nullptr && inode != rootInode)
        {
            lock.unlock();
            fuse_reply_err (request, ENOENT);
            return;
        }
        server.answerOrHold (lock, entry, [request, inode, backing = entry != nullptr ? entry->file.backing : std::filesystem::path()] {
            answerAttributes (request, inode, backing);
        });
    }

    static void open (fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
    {
        auto& server = of (request);
        std::unique_lock<std::mutex> lock (server.mutex);
        auto* entry = orRefused (lock, request, server.entryOf (inode));
        if (entry == nullptr)
            return;
        fuse_file_info opened = *info;
        opened.direct_io = 1; // every read comes here
        opened.keep_cache = 0;
        server.answerOrHold (lock, entry, [&server, request, inode, opened] {
            {
                const std::lock_guard<std::mutex> counting (server.mutex);
                if (auto* opening = server.entryOf (inode))
                {
                    ++opening->opens;
                    ++opening->openNow;
                }
            }
            fuse_reply_open (request, &opened);
        });
    }

    static void read (fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*)
    {
        auto& server = of (request);
        std::unique_lock<std::mutex> lock (server.mutex);
        auto* entry = orRefused (lock, request, server.entryOf (inode));
        if (entry == nullptr)
            return;
        ++entry->reads;
        const auto backing = entry->file.backing;
        const auto end = (std::uint64_t) offset + size;
        const bool heldFromHere = entry->file.holdFrom.has_value() && end > *entry->file.holdFrom && ! entry->released;
        const bool failing = entry->file.failFrom.has_value() && end > *entry->file.failFrom;
        const bool answeredNow = ! failing && ! entry->holding && ! heldFromHere;
        if (const auto cut = entry->file.cutShort; answeredNow && cut.has_value() && end > cut->at && ! entry->cut)
        {
            std::error_code ignored;
            std::filesystem::resize_file (backing, cut->to, ignored);
            entry->cut = true;
        }
        server.answerOrHold (lock, entry, [=] {
            if (failing)
                fuse_reply_err (request, EIO);
            else
                serve (request, backing, size, offset);
        }, heldFromHere);
    }

    // Closing a descriptor waits for this answer: a held file holds whoever closes it.
    static void flush (fuse_req_t request, fuse_ino_t inode, fuse_file_info*)
    {
        auto& server = of (request);
        std::unique_lock<std::mutex> lock (server.mutex);
        server.answerOrHold (lock, server.entryOf (inode), [request] { fuse_reply_err (request, 0); });
    }

    static void release (fuse_req_t request, fuse_ino_t inode, fuse_file_info*)
    {
        auto& server = of (request);
        std::unique_lock<std::mutex> lock (server.mutex);
        server.answerOrHold (lock, server.entryOf (inode), [&server, request, inode] {
            {
                const std::lock_guard<std::mutex> counting (server.mutex);
                if (auto* entry = server.entryOf (inode))
                {
                    --entry->openNow;
                    ++entry->closes;
                }
                server.changed.notify_all();
            }
            fuse_reply_err (request, 0);
        });
    }

    void run()
    {
        fuse_buf buffer {};
        pollfd watched[2] = { { fuse_session_fd (session), POLLIN, 0 }, { stop[0], POLLIN, 0 } };
        for (;;)
        {
            if (::poll (watched, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (watched[1].revents != 0)
                break;
            const int got = fuse_session_receive_buf (session, &buffer);
            if (got == -EINTR || got == -EAGAIN)
                continue;
            if (got <= 0)
                break;
            fuse_session_process_buf (session, &buffer);
        }
        std::free (buffer.mem);
    }

    // Answers what is held about the entry (about every entry, without one), in order, and
    // ends its hold; under the lock, which is let go while the answers are given.
    void release (std::unique_lock<std::mutex>& lock, Entry* only)
    {
        std::vector<std::function<void()>> answers;
        for (auto& entry : entries)
        {
            if (only != nullptr && &entry != only)
                continue;
            entry.holding = false;
            entry.released = true;
            for (auto& held : entry.held)
                answers.push_back (std::move (held.answer));
            entry.held.clear();
        }
        lock.unlock();
        for (const auto& answer : answers)
            answer();
        lock.lock();
    }

    // Answers a request once it has been held for the time to give up after, unless the
    // server goes first.
    void watch (std::chrono::milliseconds giveUpAfter)
    {
        std::unique_lock<std::mutex> lock (mutex);
        while (! ending)
        {
            Entry* oldest = nullptr;
            for (auto& entry : entries)
                if (! entry.held.empty() && (oldest == nullptr || entry.held.front().since < oldest->held.front().since))
                    oldest = &entry;
            if (oldest == nullptr)
            {
                changed.wait (lock);
                continue;
            }
            if (Clock::now() < oldest->held.front().since + giveUpAfter)
            {
                changed.wait_until (lock, oldest->held.front().since + giveUpAfter);
                continue;
            }
            oldest->givenUp = true;
            release (lock, oldest);
        }
    }

    TemporaryFolder folder;
    fuse_session* session = nullptr;
    bool mounted = false;
    std::string why;
    int stop[2] = { -1, -1 };
    pid_t guardian = -1;
    std::thread thread, watchdog;

    mutable std::mutex mutex; // never held while a request is answered
    std::condition_variable changed;
    std::vector<Entry> entries; // the inode of entries[i] is i + 2; never removed
    bool ending = false;
};

FaultyFileSystem::FaultyFileSystem (std::chrono::milliseconds giveUpAfter) : server (std::make_unique<Server>())
{
    auto& s = *server;
    if (const auto& problem = privateMounts(); ! problem.empty())
    {
        s.why = problem;
        return;
    }

    static const fuse_lowlevel_ops operations = [] {
        fuse_lowlevel_ops ops {};
        ops.lookup = Server::lookup;
        ops.getattr = Server::getattr;
        ops.open = Server::open;
        ops.read = Server::read;
        ops.flush = Server::flush;
        ops.release = Server::release;
        return ops;
    }();
    char program[] = "kolvex-faulty-fs";
    char* arguments[] = { program, nullptr };
    fuse_args args = FUSE_ARGS_INIT (1, arguments);
    s.session = fuse_session_new (&args, &operations, sizeof (operations), &s);
    fuse_opt_free_args (&args);
    if (s.session == nullptr)
    {
        s.why = "fuse_session_new failed";
        return;
    }
    if (fuse_session_mount (s.session, s.folder.path().c_str()) != 0)
    {
        s.why = "fuse_session_mount failed (is /dev/fuse there, and are we root?)";
        fuse_session_destroy (s.session);
        s.session = nullptr;
        return;
    }
    if (::pipe2 (s.stop, O_CLOEXEC) != 0)
    {
        s.why = std::string ("pipe2: ") + std::strerror (errno);
        return;
    }
    s.thread = std::thread ([&s] { s.run(); });
    s.guardian = startGuardian (s.folder.path(), s.why);
    if (s.guardian < 0)
        return;
    s.mounted = true;
    s.watchdog = std::thread ([&s, giveUpAfter] { s.watch (giveUpAfter); });
}

FaultyFileSystem::~FaultyFileSystem()
{
    auto& s = *server;
    {
        std::unique_lock<std::mutex> lock (s.mutex);
        s.ending = true;
        s.changed.notify_all();
        s.release (lock, nullptr);
    }
    if (s.watchdog.joinable())
        s.watchdog.join();

    if (s.thread.joinable())
    {
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write (s.stop[1], &byte, 1);
        s.thread.join();
    }
    if (s.session != nullptr)
    {
        // Lazily: a descriptor still open on a file goes on, and fails, once the session
        // is gone.
        fuse_session_unmount (s.session);
        fuse_session_destroy (s.session);
    }
    for (const int fd : s.stop)
        if (fd >= 0)
            ::close (fd);
    if (s.guardian > 0)
    {
        ::kill (s.guardian, SIGKILL);
        ::waitpid (s.guardian, nullptr, 0);
    }
}

bool FaultyFileSystem::mounted() const
{
    return server->mounted;
}

const std::string& FaultyFileSystem::whyNotMounted() const
{
    return server->why;
}

std::filesystem::path FaultyFileSystem::add (const std::string& name, File file)
{
    const std::lock_guard<std::mutex> lock (server->mutex);
    Server::Entry entry;
    entry.name = name;
    entry.file = std::move (file);
    server->entries.push_back (std::move (entry));
    return server->folder.path() / name;
}

bool FaultyFileSystem::waitUntilHeld (const std::string& name, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock (server->mutex);
    return server->changed.wait_for (lock, timeout, [this, &name] {
        const auto* entry = server->named (name);
        return entry != nullptr && ! entry->held.empty();
    });
}

void FaultyFileSystem::hold (const std::string& name)
{
    const std::lock_guard<std::mutex> lock (server->mutex);
    if (auto* entry = server->named (name))
        entry->holding = true;
}

void FaultyFileSystem::release (const std::string& name)
{
    std::unique_lock<std::mutex> lock (server->mutex);
    if (auto* entry = server->named (name))
        server->release (lock, entry);
}

int FaultyFileSystem::held (const std::string& name) const
{
    return server->count (name, &Server::Entry::heldSoFar);
}

bool FaultyFileSystem::gaveUp (const std::string& name) const
{
    const std::lock_guard<std::mutex> lock (server->mutex);
    const auto* entry = server->named (name);
    return entry != nullptr && entry->givenUp;
}

bool FaultyFileSystem::waitUntilClosed (const std::string& name, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock (server->mutex);
    return server->changed.wait_for (lock, timeout, [this, &name] {
        const auto* entry = server->named (name);
        return entry != nullptr && entry->opens > 0 && entry->openNow == 0;
    });
}

int FaultyFileSystem::reads (const std::string& name) const
{
    return server->count (name, &Server::Entry::reads);
}

int FaultyFileSystem::opens (const std::string& name) const
{
    return server->count (name, &Server::Entry::opens);
}

int FaultyFileSystem::closes (const std::string& name) const
{
    return server->count (name, &Server::Entry::closes);
}
} // namespace testing_support
