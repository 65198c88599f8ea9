/*
 * Turns errors and fatal signals into JSON reports, which one sender thread posts one at a time. A
 * live error goes from capture through enqueue, where tags are merged and the before-send hook
 * runs, into queue_, and run hands it to post. After a crash the way is longer: the signal handler
 * writes plain text lines to a descriptor opened beforehand, and a later run parses them with
 * eventFromRecord and feeds the same queue. mutex_ guards the queue, tags, user and breadcrumbs;
 * the handler takes no lock and reaches its data through the atomic activeHandler.
 */
#include "diagnostics/faultline/crash_client.h"

#include "diagnostics/faultline/crash_scrub.h"
#include "diagnostics/faultline/thread_signal_stack.h"

#include "Vardel/http/bounded_response_reader.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace vardel {

namespace {

// installHandler and close both walk this list, so a signal added here is installed and restored
// alike. signalName needs a matching case, or reports show its fallback word.
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// Counts records that parsed and were passed to enqueue, so a damaged file does not use up one of
// the eight places.
constexpr std::size_t maxKeptRecords = 8;
// 1 << 20 is 1048576 bytes. A larger file is deleted without being read into memory.
constexpr std::uintmax_t maxRecordBytes = 1 << 20;

const char* signalName(int s) {
    switch (s) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    }
    // Reached when a record file holds a number outside the list; the number itself still travels
    // in the mechanism data.
    return "signal";
}

// Each generator step yields 16 hex digits and the last chunk is cut to fit: 8 digits use half of
// one chunk, 32 use exactly two. The generator is per thread, so callers need no lock. Not for use
// in the signal handler, since it allocates.
std::string randomHex(std::size_t digits) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string out;
    while (out.size() < digits) {
        char chunk[17];
        std::snprintf(chunk, sizeof chunk, "%016llx", static_cast<unsigned long long>(generator()));
        out += chunk;
    }
    out.resize(digits);
    return out;
}

double nowSeconds() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---- The loaded images -------------------------------------------------------------------

struct LoadedImage {
    // Address of the lowest loaded segment in this process, not the load bias the linker reports.
    std::uint64_t base = 0;
    // Distance from base to the end of the highest segment, gaps between segments included.
    std::uint64_t size = 0;
    // Lower-case hex; empty when the image carries no GNU build id note.
    std::string buildID;
    std::string path;
};

// readlink adds no terminating zero, so the string is built from the returned length. A failure
// gives an empty string, which makes collectImage leave the program out.
std::string executablePath() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Callback of dl_iterate_phdr. Any result other than 0 would end the walk, so an image that is
// passed over returns 0 too.
int collectImage(dl_phdr_info* info, std::size_t, void* data) {
    auto& images = *static_cast<std::vector<LoadedImage>*>(data);
    LoadedImage image;
    // The main program comes first and has an empty name, so its path is taken from /proc. A
    // nameless entry met after the first stored image is skipped.
    image.path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : (images.empty() ? executablePath() : "");
    if (image.path.empty()) return 0;
    std::uint64_t low = UINT64_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            low = std::min<std::uint64_t>(low, ph.p_vaddr);
            high = std::max<std::uint64_t>(high, ph.p_vaddr + ph.p_memsz);
        } else if (ph.p_type == PT_NOTE && image.buildID.empty()) {
            // The notes are read from the mapped image in memory, not from the file, hence the
            // load bias added to the segment's address.
            const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
            const auto* end = p + ph.p_memsz;
            while (p + sizeof(ElfW(Nhdr)) <= end) {
                const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
                const unsigned char* name = p + sizeof(ElfW(Nhdr));
                // Name and descriptor are padded to four bytes: a length of 4 stays 4, a length of
                // 5 becomes 8. Without the rounding the walk would lose its place after the first
                // odd-sized note.
                const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
                // A descriptor that would run past the segment ends the walk before its bytes are
                // read.
                if (desc + note->n_descsz > end) break;
                // The name length of 4 counts the closing zero, and memcmp compares that zero as
                // well.
                if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                    char hex[3];
                    for (unsigned k = 0; k < note->n_descsz; ++k) {
                        std::snprintf(hex, sizeof hex, "%02x", desc[k]);
                        image.buildID += hex;
                    }
                    break;
                }
                p = desc + ((note->n_descsz + 3) & ~3u);
            }
        }
    }
    // low still has its starting value, so there was no loadable segment and no range to record.
    if (low == UINT64_MAX) return 0;
    // With a bias of 0x7f0000000000 and segments at 0x0 (0x1000 long) and 0x2000 (0x500 long), low
    // is 0 and high 0x2500, so base equals the bias and size is 0x2500.
    image.base = info->dlpi_addr + low;
    image.size = high - low;
    images.push_back(std::move(image));
    return 0;
}

std::vector<LoadedImage> loadedImages() {
    std::vector<LoadedImage> images;
    dl_iterate_phdr(collectImage, &images);
    return images;
}

// The range is half open: the address base + size belongs to no image or to the next one. The
// result points into the vector, so it is valid only while the vector is unchanged.
const LoadedImage* imageOf(const std::vector<LoadedImage>& images, std::uint64_t address) {
    for (const auto& i : images)
        if (address >= i.base && address < i.base + i.size) return &i;
    return nullptr;
}

std::vector<CrashDebugImage> debugImages(const std::vector<LoadedImage>& images) {
    std::vector<CrashDebugImage> out;
    for (const auto& i : images) out.push_back(CrashDebugImage{"elf", i.path, i.buildID, i.base});
    return out;
}

// When uname fails, the os and device entries are left out rather than sent empty. uname also
// returns the machine's network name, which is deliberately not among the fields copied here.
std::map<std::string, nlohmann::json> systemContexts(const std::string& release) {
    std::map<std::string, nlohmann::json> contexts;
    utsname u{};
    if (::uname(&u) == 0) {
        contexts["os"] = {{"name", "Linux"}, {"kernel_version", u.release}};
        contexts["device"] = {{"arch", u.machine}};
    }
    contexts["app"] = {{"app_name", "Vardel"}, {"app_version", release}};
    contexts["runtime"] = {{"name", "native"}};
    return contexts;
}

// ---- The fatal-signal handler --------------------------------------------------------------

struct HandlerState {
    // Stays -1 when the record file could not be opened; the handler then skips all writing.
    int fd = -1;
    // Lines prepared before any crash: the images, so that the handler only writes.
    std::string images;
    // Indexed directly by signal number; only the entries of fatalSignals are filled.
    struct sigaction previous[NSIG];
};

// Null while no handler is installed. close swaps it back to null, so a handler starting later
// finds no state to use.
std::atomic<HandlerState*> activeHandler{nullptr};
// Handlers between taking the state and their last use of it: close() frees the state only once
// none is left.
std::atomic<int> handlersUsingState{0};
std::atomic<void (*)(int)> handlerProbe{nullptr};

// write may accept only part of the text, so the loop continues from where it stopped and retries
// after an interruption. Any other error drops the rest, since a handler has nobody to report it
// to.
void writeAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// Formats on the stack because printf-style functions are not async-signal-safe. Digits come out
// lowest first and are then turned round: 0x1f yields "f", "1" and is written as "0x1f". The do
// loop makes zero come out as "0x0". The longest result is 18 characters.
void writeHex(int fd, std::uint64_t value) {
    char buffer[19] = "0x";
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0 && n < 16);
    for (int i = 0; i < n; ++i) buffer[2 + i] = digits[n - 1 - i];
    writeAll(fd, buffer, static_cast<std::size_t>(2 + n));
}

void writeDecimal(int fd, long long value) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive
    // counterpart does not fit the signed type.
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) writeAll(fd, "-", 1);
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    writeAll(fd, out, static_cast<std::size_t>(n));
}

// Runs on the crashing thread, at any point of any code, perhaps with the heap or a mutex in a
// half-changed state. It must therefore not allocate, lock or use streams. Lines go out as they
// are produced, so a second fault part-way still leaves the earlier ones in the file.
void onFatalSignal(int signal, siginfo_t* info, void* context) {
    // The calls below may change errno, which the interrupted code could still be about to read.
    const int savedErrno = errno;
    // Counted before the state is loaded. In the other order close could see zero between the load
    // and the count, and free a state this handler is about to use.
    handlersUsingState.fetch_add(1);
    HandlerState* state = activeHandler.load();
    if (state) {
        // The earlier handler comes back first: a fault inside this handler ends the process
        // as the first one would have.
        ::sigaction(signal, &state->previous[signal], nullptr);
        const int fd = state->fd;
        if (fd >= 0) {
            writeText(fd, "vardel-crash 1\nsignal ");
            writeDecimal(fd, signal);
            writeText(fd, "\ncode ");
            writeDecimal(fd, info ? info->si_code : 0);
            timespec t{};
            clock_gettime(CLOCK_REALTIME, &t);
            writeText(fd, "\ntime ");
            writeDecimal(fd, static_cast<long long>(t.tv_sec));
            writeText(fd, "\nthread ");
            writeDecimal(fd, static_cast<long long>(::syscall(SYS_gettid)));
#if defined(__x86_64__)
            if (context) {
                writeText(fd, "\npc ");
                writeHex(fd, static_cast<std::uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]));
            }
#else
            (void)context;
#endif
            // Ends the pc line, or the thread line when no pc was written.
            writeText(fd, "\n");
            if (auto probe = handlerProbe.load()) probe(signal);
            // backtrace() was called once when the handler was installed, so that its unwinder
            // is loaded and it allocates nothing here.
            void* frames[64];
            const int n = ::backtrace(frames, 64);
            // Innermost call first, as backtrace delivers them; eventFromRecord reverses the
            // order.
            for (int i = 0; i < n; ++i) {
                writeText(fd, "frame ");
                writeHex(fd, reinterpret_cast<std::uint64_t>(frames[i]));
                writeText(fd, "\n");
            }
            // The text was formatted by installHandler, so no linker call is needed here.
            writeAll(fd, state->images.data(), state->images.size());
            // Its absence tells eventFromRecord that writing was cut short.
            writeText(fd, "end\n");
            ::fsync(fd);
        }
    }
    handlersUsingState.fetch_sub(1);
    errno = savedErrno;
    // Delivered again once this handler returns, now to the earlier handler or the default.
    ::raise(signal);
}

// Takes the form writeHex produces: "0x1f" gives 31, while "0x", "1f" and "0x1g" give nothing.
std::optional<std::uint64_t> parseHex(const std::string& s) {
    if (s.size() < 3 || s[0] != '0' || s[1] != 'x') return std::nullopt;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str() + 2, &end, 16);
    if (!end || *end != '\0') return std::nullopt;
    return v;
}

// The services answer with a short acknowledgement; a longer reply is refused unread.
constexpr std::int64_t replyLimit = 65536;

std::mutex runningClientMutex;
// The client that holds the process's single slot, guarded by runningClientMutex; not owned.
CrashClient* runningClient = nullptr;

}  // namespace

// After the scheme, the text "k:s@h:9/42/" gives key "k" (the part behind the colon is dropped),
// host "h:9" and project "42", so the path becomes /api/42/store/.
std::optional<CrashEndpoint> CrashEndpoint::fromDSN(std::string_view dsn) {
    const auto schemeEnd = dsn.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string scheme(dsn.substr(0, schemeEnd));
    const std::string_view rest = dsn.substr(schemeEnd + 3);
    const auto at = rest.find('@');
    const auto slash = rest.find('/');
    // An '@' behind the first slash belongs to the path and does not mark a key.
    if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return std::nullopt;
    std::string key(rest.substr(0, at));
    if (const auto colon = key.find(':'); colon != std::string::npos) key.resize(colon);
    const std::string host(rest.substr(at + 1, slash - at - 1));
    std::string project(rest.substr(slash + 1));
    while (!project.empty() && project.back() == '/') project.pop_back();
    if (key.empty() || host.empty() || project.empty()) return std::nullopt;
    // Digits only, so a project with a further path segment, such as "a/7", is refused as well.
    for (char c : project)
        if (!(c >= '0' && c <= '9')) return std::nullopt;
    return CrashEndpoint{scheme + "://" + host + "/api/" + project + "/store/", key};
}

CrashClient::CrashClient(CrashClientOptions options)
    : options_(std::move(options)), endpoint_(CrashEndpoint::fromDSN(options_.dsn)) {
    {
        std::lock_guard guard(runningClientMutex);
        if (runningClient) {
            // Marks this client as closed from the start: capture, enqueue, sendEarlierRecords and
            // close then return without effect, and it never touches the slot of the running
            // client.
            closed_ = true;
            return;
        }
        runningClient = this;
    }
    thread_ = std::thread([this] { run(); });
    if (!options_.spoolFolder.empty()) installHandler();
}

CrashClient::~CrashClient() { close(); }

std::filesystem::path CrashClient::recordFile() const {
    std::lock_guard guard(mutex_);
    return recordFile_;
}

void CrashClient::setHandlerProbe(void (*probe)(int)) { handlerProbe = probe; }

// Does everything that allocates or may lock before the handlers are installed, because the
// handler itself may do neither.
void CrashClient::installHandler() {
    auto* state = new HandlerState;
    std::error_code ec;
    std::filesystem::create_directories(options_.spoolFolder, ec);
    ::chmod(options_.spoolFolder.c_str(), 0700);
    // The name is the process id, a dash and 8 random digits, as in "4242-1a2b3c4d.crash".
    // sendEarlierRecords relies on both the leading id and the extension.
    const auto file = options_.spoolFolder / (std::to_string(::getpid()) + "-" + randomHex(8) + ".crash");
    // An unwritable folder leaves the handler without a file: a crash then writes nothing and
    // still ends the process as it would have.
    state->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A snapshot: a library loaded after this point has no line in the record, so its frames get
    // no package name.
    for (const auto& image : loadedImages()) {
        char line[64];
        // At most 44 characters: 6 for the word and space, 18 for each number and one space after
        // each. The path, which has no fixed bound, is appended outside the buffer.
        std::snprintf(line, sizeof line, "image 0x%llx 0x%llx ", static_cast<unsigned long long>(image.base),
                      static_cast<unsigned long long>(image.size));
        // The dash keeps the word count fixed, so that the parser does not take the path for a
        // build id.
        state->images += line + (image.buildID.empty() ? std::string("-") : image.buildID) + " " + image.path + "\n";
    }
    void* warm[4];
    ::backtrace(warm, 4);
    // Every thread started through pthread_create took its alternate stack as it started; the
    // thread installing the handler (the main thread, which nothing started) takes its own here.
    ensureThreadSignalStack();
    // Published before the first sigaction, so a signal arriving during the loop below finds a
    // state.
    activeHandler = state;
    struct sigaction action{};
    action.sa_sigaction = onFatalSignal;
    // SA_ONSTACK lets the handler run after a stack overflow, when the normal stack has no room
    // left. SA_SIGINFO supplies the code and the machine context.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Only the signal being handled is blocked while the handler runs; a different fatal signal
    // can still interrupt it.
    sigemptyset(&action.sa_mask);
    for (int s : fatalSignals) ::sigaction(s, &action, &state->previous[s]);
    std::lock_guard guard(mutex_);
    ownsHandler_ = true;
    if (state->fd >= 0) recordFile_ = file;
}

void CrashClient::sendEarlierRecords() {
    if (options_.spoolFolder.empty()) return;
    {
        std::lock_guard guard(mutex_);
        if (closed_) return;
    }
    // With the error code a missing folder gives an empty listing instead of an exception.
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> records;
    for (const auto& entry : std::filesystem::directory_iterator(options_.spoolFolder, ec))
        if (entry.path().extension() == ".crash" && entry.is_regular_file(ec)) records.push_back(entry);
    // The newest first; beyond the bound the oldest are deleted unsent.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        std::error_code e;
        return a.last_write_time(e) > b.last_write_time(e);
    });
    std::size_t kept = 0;
    for (const auto& entry : records) {
        // The record file of another running instance is its own, still open for its handler.
        const std::string stem = entry.path().stem().string();
        // strtol stops at the dash, so "4242-1a2b3c4d" gives 4242.
        const long pid = std::strtol(stem.c_str(), nullptr, 10);
        if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) == 0) continue;
        const auto size = entry.file_size(ec);
        if (ec || size == 0 || size > maxRecordBytes || kept >= maxKeptRecords) {
            std::filesystem::remove(entry.path(), ec);
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto event = eventFromRecord(text.str());
        if (!event) {
            std::filesystem::remove(entry.path(), ec);
            continue;
        }
        ++kept;
        // The path travels with the event, and run deletes the file only after a successful post.
        // If enqueue turns the event away, the file remains.
        enqueue(std::move(*event), entry.path());
    }
}

// Reads the handler's text word by word and ignores lines it does not know. A record cut short is
// still used as far as it goes; only a missing header line or signal number makes it worthless.
std::optional<CrashEvent> CrashClient::eventFromRecord(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "vardel-crash 1") return std::nullopt;
    int signal = 0;
    long long code = 0, time = 0, thread = 0;
    std::optional<std::uint64_t> pc;
    std::vector<std::uint64_t> frames;
    std::vector<LoadedImage> images;
    bool complete = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "signal") words >> signal;
        else if (word == "code") words >> code;
        else if (word == "time") words >> time;
        else if (word == "thread") words >> thread;
        else if (word == "pc") {
            std::string v;
            words >> v;
            pc = parseHex(v);
        } else if (word == "frame") {
            std::string v;
            words >> v;
            if (auto a = parseHex(v)) frames.push_back(*a);
        } else if (word == "image") {
            std::string base, size, id;
            words >> base >> size >> id;
            std::string path;
            // The path is the rest of the line, because it may contain spaces.
            std::getline(words, path);
            if (!path.empty() && path.front() == ' ') path.erase(0, 1);
            const auto b = parseHex(base), s = parseHex(size);
            if (b && s && !path.empty()) images.push_back(LoadedImage{*b, *s, id == "-" ? std::string() : id, path});
        } else if (word == "end") {
            complete = true;
        }
    }
    if (signal <= 0) return std::nullopt;
    CrashEvent e;
    e.eventID = randomHex(32);
    e.timestamp = time > 0 ? static_cast<double>(time) : nowSeconds();
    e.level = "fatal";
    CrashException x;
    x.type = signalName(signal);
    x.value = std::string("Fatal signal ") + signalName(signal) + (complete ? "" : " (record incomplete)");
    x.mechanism = CrashMechanism{"signalhandler", false, std::nullopt,
                                 std::map<std::string, std::string>{{"signal", std::to_string(signal)},
                                                                    {"code", std::to_string(code)}}};
    CrashStackTrace trace;
    // Outermost call first, the crashing frame last.
    if (frames.empty() && pc) frames.push_back(*pc);
    // A record listing A, B, C, with A innermost, becomes C, B, A.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        CrashStackFrame f;
        f.instructionAddress = *it;
        if (const LoadedImage* image = imageOf(images, *it)) f.package = image->path;
        trace.frames.push_back(std::move(f));
    }
    x.stacktrace = trace;
    e.exceptions.push_back(std::move(x));
    e.threads.push_back(CrashThread{static_cast<std::uint64_t>(thread), true, trace});
    e.debugImages = debugImages(images);
    return e;
}

CrashEvent CrashClient::baseEvent() const {
    CrashEvent e;
    e.eventID = randomHex(32);
    e.timestamp = nowSeconds();
    e.release = options_.release;
    e.environment = options_.environment;
    e.contexts = systemContexts(options_.release);
    return e;
}

void CrashClient::setUser(std::optional<std::map<std::string, std::string>> user) {
    std::lock_guard guard(mutex_);
    user_ = std::move(user);
}

void CrashClient::setTag(const std::string& key, const std::string& value) {
    std::lock_guard guard(mutex_);
    tags_[key] = value;
}

void CrashClient::removeAllAttachments() {
    // This client sends no attachments; nothing is ever added.
}

// Builds the whole event before taking the mutex, then copies the shared user, tags and
// breadcrumbs in one locked step. scope runs outside the lock on this event's copy, so it changes
// no later report.
void CrashClient::capture(const CrashError& error,
                          const std::function<void(std::map<std::string, std::string>& tags)>& scope) {
    CrashEvent e = baseEvent();
    CrashException x;
    x.type = error.domain;
    x.value = error.description + " (" + std::to_string(error.code) + ")";
    x.mechanism = CrashMechanism{"generic", true, std::nullopt, std::nullopt};
    const auto images = loadedImages();
    if (options_.attachStacktrace) {
        void* frames[64];
        const int n = ::backtrace(frames, 64);
        CrashStackTrace trace;
        // Index 0 is the frame of capture itself and is left out; counting down puts the outermost
        // call first.
        for (int i = n - 1; i >= 1; --i) {
            CrashStackFrame f;
            const auto address = reinterpret_cast<std::uint64_t>(frames[i]);
            f.instructionAddress = address;
            Dl_info info{};
            // dladdr knows only symbols in the dynamic table; other functions are sent with
            // address and package alone.
            if (::dladdr(frames[i], &info) && info.dli_sname) f.function = info.dli_sname;
            if (const LoadedImage* image = imageOf(images, address)) f.package = image->path;
            trace.frames.push_back(std::move(f));
        }
        x.stacktrace = trace;
    }
    e.exceptions.push_back(std::move(x));
    e.debugImages = debugImages(images);
    e.fingerprint = {error.domain, std::to_string(error.code)};
    {
        std::lock_guard guard(mutex_);
        if (closed_) return;
        e.user = user_;
        e.tags = tags_;
        e.breadcrumbs = std::vector<CrashBreadcrumb>(breadcrumbs_.begin(), breadcrumbs_.end());
    }
    if (scope) scope(e.tags);
    enqueue(std::move(e), {});
}

// The hook runs before the lock is taken and may reject the breadcrumb by returning nothing.
// Beyond the limit the oldest go first; a limit of 0 keeps none.
void CrashClient::addBreadcrumb(CrashBreadcrumb breadcrumb) {
    if (options_.beforeBreadcrumb) {
        auto kept = options_.beforeBreadcrumb(std::move(breadcrumb));
        if (!kept) return;
        breadcrumb = std::move(*kept);
    }
    std::lock_guard guard(mutex_);
    breadcrumbs_.push_back(std::move(breadcrumb));
    while (breadcrumbs_.size() > options_.maxBreadcrumbs) breadcrumbs_.pop_front();
}

void CrashClient::enqueue(CrashEvent event, std::filesystem::path record) {
    {
        std::lock_guard guard(mutex_);
        // emplace leaves existing keys alone, so a tag set by scope wins over a client tag of the
        // same name.
        for (const auto& [k, v] : tags_) event.tags.emplace(k, v);
        // Events from records arrive with neither environment nor release and get this client's
        // values here.
        event.environment = options_.environment;
        event.release = options_.release;
    }
    // Called without the lock and before the text is built, so what the hook returns is exactly
    // what gets serialised.
    if (options_.beforeSend) event = options_.beforeSend(std::move(event));
    // Output is plain ASCII, and invalid UTF-8, possible in a path or an error text, is replaced.
    // The default handling would throw instead.
    std::string body = event.toJson().dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    {
        std::lock_guard guard(mutex_);
        if (closed_) return;
        // A live report beyond the bound is dropped; records stay on disk for a later start.
        if (queue_.size() >= 100) return;
        queue_.push_back(Outgoing{std::move(body), std::move(record)});
    }
    wake_.notify_all();
}

bool CrashClient::post(const std::string& body) {
    // Without a usable connection string nothing is sent: live reports are lost and crash records
    // remain on disk.
    if (!endpoint_) return false;
    BoundedRequest request;
    request.url = endpoint_->url;
    request.headers = {"Content-Type: application/json", "X-Vardel-Report-Key: " + endpoint_->key};
    request.timeout = std::chrono::seconds(30);
    request.connectTimeout = std::chrono::seconds(10);
    try {
        const BoundedReply reply = BoundedResponse::post(request, body, replyLimit, &stopping_);
        // Only a 2xx status counts as delivered; a redirect or an error status leaves a crash
        // record in place.
        return reply.status >= 200 && reply.status < 300;
    } catch (const std::exception&) {
        return false;  // a live report is dropped; a crash record stays on disk for the next start
    }
}

void CrashClient::run() {
    std::unique_lock guard(mutex_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        // Checked before the queue, so reports still waiting at close are not sent. Those made
        // from records keep their files.
        if (stopping_) return;
        Outgoing next = std::move(queue_.front());
        queue_.pop_front();
        // Released during the request, which may last 30 seconds; otherwise capture and
        // addBreadcrumb would block their callers for that long.
        guard.unlock();
        // One attempt each: a report that cannot be delivered is dropped, a crash record stays
        // on disk for the next start.
        if (post(next.body) && !next.record.empty()) {
            std::error_code ec;
            std::filesystem::remove(next.record, ec);
        }
        guard.lock();
    }
}

void CrashClient::close() {
    HandlerState* state = nullptr;
    {
        std::lock_guard guard(mutex_);
        // Makes a second call harmless, such as the destructor's after an explicit close.
        if (closed_) return;
        closed_ = true;
        // Only the client that installed the handler takes the state, and the exchange ensures
        // that it is taken once.
        if (ownsHandler_) state = activeHandler.exchange(nullptr);
        ownsHandler_ = false;
    }
    if (state) {
        for (int s : fatalSignals) ::sigaction(s, &state->previous[s], nullptr);
        if (state->fd >= 0) {
            struct stat st{};
            // An empty file means no crash was recorded and is removed. One with content, or one
            // whose size cannot be read, stays.
            const bool empty = ::fstat(state->fd, &st) == 0 && st.st_size == 0;
            ::close(state->fd);
            std::error_code ec;
            if (empty && !recordFile_.empty()) std::filesystem::remove(recordFile_, ec);
        }
        // A handler that took the state before the exchange finishes with it first; the process
        // is ending then anyway. The alternate stacks stay with their threads until those end.
        while (handlersUsingState.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        delete state;
    }
    stopping_ = true;
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The slot is freed last, after the sender has ended, so two senders never run side by side.
    std::lock_guard guard(runningClientMutex);
    if (runningClient == this) runningClient = nullptr;
}

void CrashClient::discardRecords(const std::filesystem::path& spoolFolder) {
    if (spoolFolder.empty()) return;
    std::error_code ec;
    std::vector<std::filesystem::path> records;
    // Paths are collected first, because deleting entries during a directory walk leaves it
    // unspecified whether the iterator notices.
    for (const auto& entry : std::filesystem::directory_iterator(spoolFolder, ec))
        if (entry.path().extension() == ".crash") records.push_back(entry.path());
    for (const auto& p : records) std::filesystem::remove(p, ec);
}

CrashClientBackend::CrashClientBackend(std::filesystem::path spoolFolder) : spoolFolder_(std::move(spoolFolder)) {}

// Returns an empty path when neither variable holds an absolute path. An empty folder means no
// signal handler, no search for records and nothing to discard.
std::filesystem::path CrashClientBackend::defaultSpoolFolder() {
    std::filesystem::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') base = cache;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/') base = std::filesystem::path(home) / ".cache";
    else return {};
    return base / "Vardel" / "crash-reports";
}

// The option defaults are on, so a collecting switch added to CrashClientOptions must be turned
// off here too. The release and the spool folder are set by start.
void CrashClientBackend::configure(CrashClientOptions& o, const CrashReportingConfiguration& configuration) {
    o.dsn = configuration.dsn;
    o.environment = std::string(rawValue(configuration.environment));
    o.sendDefaultPii = false;
    o.automaticBreadcrumbs = false;
    o.networkBreadcrumbs = false;
    o.networkTracking = false;
    o.failedRequestCapture = false;
    o.hangTracking = false;
    o.automaticPerformanceTracing = false;
    o.fileIOTracing = false;
    o.databaseTracing = false;
    o.automaticSessionTracking = false;
    o.watchdogTerminationTracking = false;
    o.tracesSampleRate = 0;
    o.logs = false;
    o.metrics = false;
    o.systemMetrics = false;
    o.localViewerForwarding = false;
    o.attachStacktrace = true;
    o.maxBreadcrumbs = 20;
    // Applies to crash records as well as live errors, since both pass through enqueue. The user
    // paths are looked up anew for each event.
    o.beforeSend = [](CrashEvent e) { return CrashScrub::scrub(std::move(e), CrashScrub::knownUserPaths()); };
    o.beforeBreadcrumb = [](CrashBreadcrumb b) { return CrashScrub::scrub(std::move(b), CrashScrub::knownUserPaths()); };
}

void CrashClientBackend::start(const CrashReportingConfiguration& configuration) {
    CrashClientOptions options;
    configure(options, configuration);
    options.release = "vardel@" VARDEL_RELEASE;
    options.spoolFolder = spoolFolder_;
    auto client = std::make_shared<CrashClient>(std::move(options));
    client->setUser(std::nullopt);
    // Must come before sendEarlierRecords: enqueue copies the tags present at that moment, and a
    // tag set later would be missing from those reports.
    client->setTag("distribution", std::string(rawValue(configuration.distribution)));
    client->removeAllAttachments();
    client->sendEarlierRecords();
    std::shared_ptr<CrashClient> previous;
    {
        std::lock_guard guard(mutex_);
        previous = std::exchange(client_, client);
    }
    if (previous) previous->close();
}

void CrashClientBackend::stop() {
    std::shared_ptr<CrashClient> client;
    {
        std::lock_guard guard(mutex_);
        // Taken out under the lock but closed outside it, because close waits for the sender
        // thread. Calls to capture meanwhile find no client and return.
        client = std::exchange(client_, nullptr);
    }
    if (client) client->close();
}

void CrashClientBackend::capture(const CrashError& error, const std::string& categoryTag) {
    std::shared_ptr<CrashClient> client;
    {
        std::lock_guard guard(mutex_);
        // The copied pointer keeps the client alive if stop runs at the same time; a client closed
        // in between drops the report.
        client = client_;
    }
    // Capturing by reference is enough, since the client calls scope before capture returns and
    // does not store it.
    if (client) client->capture(error, [&](std::map<std::string, std::string>& tags) { tags["category"] = categoryTag; });
}

void CrashClientBackend::addBreadcrumb(const std::string& message) {
    std::shared_ptr<CrashClient> client;
    {
        std::lock_guard guard(mutex_);
        client = client_;
    }
    if (client) client->addBreadcrumb(CrashBreadcrumb{"app", "info", message, std::nullopt});
}

void CrashClientBackend::discardPendingReports() { CrashClient::discardRecords(spoolFolder_); }

}  // namespace vardel
