/*
 * Builds the template list in one pass: the built-ins seed the result, then each matching
 * directory entry is opened, size-checked, read, checked for nesting, parsed and decoded before it
 * may join them. Every per-file problem travels as an exception from readTemplateFile() to the
 * loop in loadTemplates(), which logs it and goes on with the next entry. The store's one piece of
 * state is the folder path, so loads share nothing and a background load can work on a copy.
 */
#include "Vardel/generation/workflow_template_store.h"

#include "Vardel/json/json_nesting.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/pool_handover.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vardel {

namespace {

// Checks nesting and size of the JSON text before it is parsed, so that a hostile file cannot
// exhaust the stack or memory of the parser or of the decoding that follows.
void checkStructure(std::string_view text) {
    // Must run before nlohmann::json::parse(), since the limits are there to bound the parser's
    // own work.
    if (auto problem = jsonNestingProblem(text, WorkflowTemplateStore::maximumNesting, WorkflowTemplateStore::maximumValues))
        throw TemplateDecodingError("The file " + *problem);
}

// The error number is taken by value at the call, so later cleanup that changes errno cannot alter
// what is reported.
[[noreturn]] void fileError(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// False when no QCoreApplication exists, so the readers can run without an application object.
bool onGuiThread() {
    const auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The last dot decides and case counts: "a.b.json" passes, while "x.JSON" and "x.json.bak" do not.
bool hasJsonExtension(const char* name) {
    const std::string_view view(name);
    const auto dot = view.rfind('.');
    // ".json" alone is a hidden name without an extension.
    return dot != std::string_view::npos && dot > 0 && view.substr(dot + 1) == "json";
}

}  // namespace

// An empty result is a valid argument for the constructor: loadTemplates() then stops at the
// built-ins and touches no folder.
std::filesystem::path WorkflowTemplateStore::defaultUserTemplatesDirectory() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) return {};
    return std::filesystem::path(data.toStdString()) / "Vardel" / "Templates";
}

// The name is resolved against the open directory, so renaming the folder during a load does not
// redirect the read. Type and size are taken from the opened descriptor, not from the path, so
// they describe the very file that is read.
WorkflowTemplate WorkflowTemplateStore::readTemplateFile(int directoryFd, const std::string& fileName) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: no link is followed.
    const int fd = ::openat(directoryFd, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) throw TemplateDecodingError("The file is a symbolic link");
        fileError(errno, "open");
    }
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fileError(errno, "stat");
    if (!S_ISREG(st.st_mode)) throw TemplateDecodingError("The file is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > maximumFileBytes)
        throw TemplateDecodingError("The file is larger than " + std::to_string(maximumFileBytes / (1024 * 1024)) +
                                    " MiB");
    std::string text;
    // The extra byte lets the end of file show without growing the buffer: a file of 1000 bytes
    // gets 1001, the first full read leaves one byte free, and the next read returns 0. With no
    // free byte the loop would have to double the buffer just to find the end.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == text.size()) {
            // The file grew since fstat: read on only up to the limit.
            if (text.size() > maximumFileBytes)
                throw TemplateDecodingError("The file is larger than " +
                                            std::to_string(maximumFileBytes / (1024 * 1024)) + " MiB");
            // Capped at one byte over the limit: a file of exactly maximumFileBytes still fits,
            // and filling that last byte proves the file is too large.
            text.resize(std::min(text.size() * 2, maximumFileBytes + 1));
        }
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        // A read interrupted by a signal is repeated with filled unchanged, so no byte is lost or
        // doubled.
        if (n < 0) {
            if (errno == EINTR) continue;
            fileError(errno, "read");
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // Drops the unused tail; its zero bytes would otherwise reach the parser as part of the text.
    text.resize(filled);
    checkStructure(text);
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Parser errors are turned into the type that callers expect for bad content. Decoding
        // happens outside this try, so what fromJSON() throws passes through unchanged.
        throw TemplateDecodingError(e.what());
    }
    return WorkflowTemplate::fromJSON(json);
}

std::vector<WorkflowTemplate> WorkflowTemplateStore::loadTemplates() const {
    if (onGuiThread())
        AppLogger::comfyUI().warning("Templates are being read on the GUI thread; use loadTemplatesInBackground()");
    std::vector<WorkflowTemplate> result = WorkflowTemplate::builtIns();
    if (userTemplatesDirectory_.empty()) return result;
    DIR* dir = ::opendir(userTemplatesDirectory_.c_str());
    if (!dir) return result;  // missing or unreadable: only the built-ins, silently
    const auto& log = AppLogger::comfyUI();
    while (const dirent* entry = ::readdir(dir)) {
        if (!hasJsonExtension(entry->d_name)) continue;
        const std::string fileName = entry->d_name;
        WorkflowTemplate loaded;
        try {
            // The descriptor from dirfd() belongs to dir and is not closed separately.
            loaded = readTemplateFile(::dirfd(dir), fileName);
        } catch (const std::exception& e) {
            log.error("Failed to load template {}: {}", fileName, e.what());
            continue;
        }
        if (const auto problem = loaded.referenceError()) {
            log.error("Template {} is invalid: {}", fileName, *problem);
            continue;
        }
        // The built-ins are already in result, so a user file cannot replace one. Between two user
        // files the first listed wins, and as this check follows referenceError(), an invalid file
        // does not reserve its id.
        if (std::any_of(result.begin(), result.end(), [&](const WorkflowTemplate& t) { return t.id == loaded.id; })) {
            log.error("Template {} skipped: its id is already used by another template", fileName);
            continue;
        }
        result.push_back(std::move(loaded));
    }
    ::closedir(dir);
    return result;
}

QFuture<std::vector<WorkflowTemplate>> WorkflowTemplateStore::loadTemplatesInBackground() const {
    // The task owns its copy of the path, so this store may be destroyed before the load has
    // finished.
    const WorkflowTemplateStore copy = *this;
    return runHandedOver([copy] { return copy.loadTemplates(); });
}

}  // namespace vardel
