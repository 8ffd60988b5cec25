// The file system behind StallingMount (StallingMount.h): each regular file of a folder
// under its name (not listed), read-only, and for each file the test names, every request
// about it (looking it up, its attributes, opening, reading, closing) is held unanswered,
// as on a network mount that stopped answering, until the test releases it.
//
//   kolvex-stalling-fs <folder> <milliseconds>
//   descriptor 3: /dev/fuse, already mounted; descriptor 4: the test's control socket.
//
// Control lines from the test: "stall <name>", "release <name>", each answered "ok". Lines
// to the test: "ready" once the kernel's first request is answered, "held <name>" for every
// request held. A request held for the given milliseconds releases its file ("gave up
// <name>"): a test whose code waits on the file fails instead of hanging. The program ends
// when the control socket closes; its /dev/fuse closing then fails whatever is still held,
// so nothing waits on it any longer.

#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{
constexpr int fuseFd = 3;
constexpr int controlFd = 4;
constexpr uint64_t rootNode = FUSE_ROOT_ID;

using Clock = std::chrono::steady_clock;

struct Held
{
    std::string name;
    std::vector<char> request;
    Clock::time_point since;
};

std::string folder;
std::chrono::milliseconds giveUpAfter { 0 };
std::vector<std::string> nodeNames; // node id n + 2 is nodeNames[n]
std::set<std::string> stalled;
std::vector<Held> held;

void tell (const std::string& line)
{
    const auto text = line + "\n";
    if (::write (controlFd, text.data(), text.size()) != (ssize_t) text.size())
        ::_exit (0);
}

void reply (uint64_t unique, int error, const void* data = nullptr, size_t size = 0)
{
    fuse_out_header header {};
    header.len = (uint32_t) (sizeof (header) + (error == 0 ? size : 0));
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = { { &header, sizeof (header) }, { const_cast<void*> (data), error == 0 ? size : 0 } };
    // A request whose caller has gone is refused (ENOENT): nothing to do about it.
    (void) ::writev (fuseFd, parts, parts[1].iov_len > 0 ? 2 : 1);
}

uint64_t nodeFor (const std::string& name)
{
    for (size_t i = 0; i < nodeNames.size(); ++i)
        if (nodeNames[i] == name)
            return i + 2;
    nodeNames.push_back (name);
    return nodeNames.size() + 1;
}

const std::string* nameOf (uint64_t node)
{
    return node >= 2 && node - 2 < nodeNames.size() ? &nodeNames[node - 2] : nullptr;
}

bool attributesOf (uint64_t node, fuse_attr& attr)
{
    attr = {};
    attr.ino = node;
    attr.blksize = 4096;
    if (node == rootNode)
    {
        attr.mode = S_IFDIR | 0755;
        attr.nlink = 2;
        return true;
    }
    const auto* name = nameOf (node);
    struct stat info {};
    if (name == nullptr || ::stat ((folder + "/" + *name).c_str(), &info) != 0 || ! S_ISREG (info.st_mode))
        return false;
    attr.mode = S_IFREG | 0444;
    attr.nlink = 1;
    attr.size = (uint64_t) info.st_size;
    attr.blocks = ((uint64_t) info.st_size + 511) / 512;
    return true;
}

// The name a request is about: the one looked up, or the one of its node ("" for the root).
std::string subjectOf (const fuse_in_header& in, const char* body)
{
    if (in.opcode == FUSE_LOOKUP)
        return body;
    const auto* name = nameOf (in.nodeid);
    return name != nullptr ? *name : std::string();
}

void answerInit (const fuse_in_header& in, const char* body)
{
    fuse_init_in request {};
    std::memcpy (&request, body, std::min<size_t> (sizeof (request), in.len - sizeof (in)));
    fuse_init_out out {};
    out.major = FUSE_KERNEL_VERSION;
    out.minor = std::min<uint32_t> (request.minor, FUSE_KERNEL_MINOR_VERSION);
    out.max_readahead = request.max_readahead;
    out.max_write = 1 << 16;
    out.time_gran = 1;
    reply (in.unique, 0, &out, request.minor < 23 ? FUSE_COMPAT_22_INIT_OUT_SIZE : sizeof (out));
}

void answer (const std::vector<char>& request)
{
    fuse_in_header in {};
    std::memcpy (&in, request.data(), sizeof (in));
    const char* body = request.data() + sizeof (in);

    switch (in.opcode)
    {
        case FUSE_INIT:
            answerInit (in, body);
            return;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return; // no reply
        case FUSE_LOOKUP:
        {
            fuse_entry_out out {};
            if (in.nodeid != rootNode || ! attributesOf (nodeFor (body), out.attr))
                return reply (in.unique, ENOENT);
            out.nodeid = out.attr.ino;
            return reply (in.unique, 0, &out, sizeof (out)); // no caching: every access asks again
        }
        case FUSE_GETATTR:
        {
            fuse_attr_out out {};
            if (! attributesOf (in.nodeid, out.attr))
                return reply (in.unique, ENOENT);
            return reply (in.unique, 0, &out, sizeof (out));
        }
        case FUSE_OPEN:
        {
            const auto* name = nameOf (in.nodeid);
            const int fd = name != nullptr ? ::open ((folder + "/" + *name).c_str(), O_RDONLY | O_CLOEXEC) : -1;
            if (fd < 0)
                return reply (in.unique, name != nullptr ? errno : EISDIR);
            fuse_open_out out {};
            out.fh = (uint64_t) fd;
            out.open_flags = FOPEN_DIRECT_IO; // every read reaches us
            return reply (in.unique, 0, &out, sizeof (out));
        }
        case FUSE_READ:
        {
            fuse_read_in read {};
            std::memcpy (&read, body, sizeof (read));
            std::vector<char> data (read.size);
            const auto got = ::pread ((int) read.fh, data.data(), data.size(), (off_t) read.offset);
            if (got < 0)
                return reply (in.unique, errno);
            return reply (in.unique, 0, data.data(), (size_t) got);
        }
        case FUSE_RELEASE:
        {
            fuse_release_in release {};
            std::memcpy (&release, body, sizeof (release));
            ::close ((int) release.fh);
            return reply (in.unique, 0);
        }
        case FUSE_FLUSH:
            return reply (in.unique, 0);
        case FUSE_DESTROY:
            reply (in.unique, 0);
            ::_exit (0);
        default:
            return reply (in.unique, ENOSYS);
    }
}

void handleRequest (std::vector<char> request)
{
    fuse_in_header in {};
    std::memcpy (&in, request.data(), sizeof (in));
    request.push_back ('\0'); // names in the body end here at the latest
    const auto subject = subjectOf (in, request.data() + sizeof (in));
    if (in.opcode != FUSE_INIT && in.opcode != FUSE_FORGET && in.opcode != FUSE_BATCH_FORGET
        && in.opcode != FUSE_INTERRUPT && ! subject.empty() && stalled.count (subject) != 0)
    {
        held.push_back ({ subject, std::move (request), Clock::now() });
        tell ("held " + subject);
        return;
    }
    answer (request);
    if (in.opcode == FUSE_INIT)
        tell ("ready");
}

void release (const std::string& name)
{
    stalled.erase (name);
    std::vector<std::vector<char>> due;
    for (auto it = held.begin(); it != held.end();)
    {
        if (it->name == name)
        {
            due.push_back (std::move (it->request));
            it = held.erase (it);
        }
        else
        {
            ++it;
        }
    }
    for (const auto& request : due)
        answer (request);
}

void handleCommand (const std::string& line)
{
    const auto space = line.find (' ');
    const auto verb = line.substr (0, space);
    const auto name = space == std::string::npos ? std::string() : line.substr (space + 1);
    if (verb == "stall")
        stalled.insert (name);
    else if (verb == "release")
        release (name);
    tell ("ok");
}

// Milliseconds until the oldest held request is given up on; -1 with none held.
int untilGivingUp()
{
    if (held.empty())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds> (held.front().since + giveUpAfter - Clock::now());
    return (int) std::max<std::chrono::milliseconds::rep> (0, left.count());
}

void giveUpOnOldRequests()
{
    while (! held.empty() && held.front().since + giveUpAfter <= Clock::now())
    {
        const auto name = held.front().name;
        release (name);
        tell ("gave up " + name);
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
        return 2;
    folder = argv[1];
    giveUpAfter = std::chrono::milliseconds (std::stoll (argv[2]));
    // Whatever happens to the test, this ends with it, and with this what it holds.
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    ::signal (SIGPIPE, SIG_IGN);

    std::vector<char> buffer ((1 << 20) + 4096);
    std::string commands;
    for (;;)
    {
        pollfd fds[2] = { { fuseFd, POLLIN, 0 }, { controlFd, POLLIN, 0 } };
        if (::poll (fds, 2, untilGivingUp()) < 0)
        {
            if (errno == EINTR)
                continue;
            return 1;
        }
        giveUpOnOldRequests();
        if (fds[1].revents != 0)
        {
            char chunk[256];
            const auto got = ::read (controlFd, chunk, sizeof (chunk));
            if (got <= 0)
                return 0; // the test has gone
            commands.append (chunk, (size_t) got);
            for (auto end = commands.find ('\n'); end != std::string::npos; end = commands.find ('\n'))
            {
                handleCommand (commands.substr (0, end));
                commands.erase (0, end + 1);
            }
        }
        if (fds[0].revents != 0)
        {
            const auto got = ::read (fuseFd, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
                continue;
            if (got < (ssize_t) sizeof (fuse_in_header))
                return 0; // unmounted
            handleRequest (std::vector<char> (buffer.data(), buffer.data() + got));
        }
    }
}
