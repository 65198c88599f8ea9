/*
 * Puts an error and its subject together into one readable text. downloadFailureText tests the
 * error from the special cause to the general one, and that order matters because one error can
 * match several tests. The small helpers supply the pieces: subjectText names what was fetched,
 * whereText the host, and sentence and withoutFinalStop fit a foreign error text to the end or the
 * middle of a sentence.
 */
#include "Vardel/modelstore/download_failure.h"

#include "Vardel/http/bounded_response_reader.h"
#include "Vardel/modelstore/resumable_file_downloader.h"
#include "Vardel/modelstore/url_checks.h"

#include <curl/curl.h>

#include <system_error>

namespace vardel {

namespace {

// A full commit id is cut to 12 characters; a branch name such as main stays whole.
std::string shortRevision(const std::string& revision)
{
    return revision.size() == 40 ? revision.substr(0, 12) : revision;
}

// "the model hub at host" or "the mirror host".
std::string whereText(const DownloadSubject& s)
{
    const std::string host = s.host.empty() ? std::string("?") : s.host;
    return s.fromHub ? "the model hub at " + host : "the mirror " + host;
}

// whereText begins in lower case so that it can stand inside a sentence; this makes it fit the
// start of one. Only an ASCII letter is changed, whatever the locale.
std::string capitalised(std::string text)
{
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z') text.front() = static_cast<char>(text.front() - 'a' + 'A');
    return text;
}

// For an error text that is followed by the caller's own full stop: "Timed out." becomes "Timed
// out", which avoids two stops in a row.
std::string withoutFinalStop(std::string text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

std::string statusFailure(long status, const DownloadSubject& s)
{
    const std::string what = subjectText(s);
    const std::string code = "(HTTP " + std::to_string(status) + ")";
    if (status == 401 || status == 403) {
        // HF_TOKEN is meant for the hub, so a refusal by a mirror comes without the advice to set
        // it.
        if (!s.fromHub) return capitalised(whereText(s)) + " refused " + what + " " + code + ". Try again later.";
        return capitalised(whereText(s)) + " refused " + what + " " + code +
               ". The repository may need an access token (set HF_TOKEN), or this hub does not serve it. "
               "Try again with a token, or use " + installFromFilesCommand + " for files you already have.";
    }
    if (status == 404)
        return capitalised(whereText(s)) + " does not have " + what + " " + code +
               ". Try again later; if this goes on, the model may have moved on the hub.";
    // Status 0 is no HTTP answer at all, so this text names neither a host nor a code.
    if (status == 0) return "No address is known to download " + what + " from. Try again later.";
    return capitalised(whereText(s)) + " answered HTTP " + std::to_string(status) + " for " + what +
           ". Try again later.";
}

// Gets the libcurl code out of either error type that carries one. -1 is not a libcurl code, so
// connectionClosedByServer answers false for other errors.
int transportCode(const std::exception& error) {
    if (const auto* t = dynamic_cast<const DownloadTransportError*>(&error)) return t->curlCode();
    if (const auto* f = dynamic_cast<const BoundedResponse::Failed*>(&error)) return f->curlCode();
    return -1;
}

}  // namespace

bool connectionClosedByServer(const std::exception& error) {
    // These codes are about an exchange that had begun. A failed name lookup, a refused connection
    // or a timeout falls to the default and is told to the user as a host that could not be
    // reached.
    switch (transportCode(error)) {
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
    }
}

std::string sentence(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    if (text.empty()) return text;
    const char last = text.back();
    // The ellipsis takes several bytes in UTF-8, so it is compared as a suffix and not with the
    // last char.
    if (last == '.' || last == '!' || last == '?' || text.ends_with("\u2026")) return text;
    return text + ".";
}

std::string hostOfURL(const std::string& url)
{
    const auto parsed = parseURL(url);
    return parsed && !parsed->host.empty() ? parsed->host : "?";
}

std::string subjectText(const DownloadSubject& s)
{
    std::string text = s.file;
    if (!s.repository.empty()) text += " of " + s.repository;
    if (!s.revision.empty()) text += " at revision " + shortRevision(s.revision);
    return text;
}

std::string pinnedVersionGoneText(const std::string& modelName, const DownloadSubject& s) {
    return "The version of " + modelName + " this build pins (commit " + shortRevision(s.revision) + " of " +
           s.repository + ") is no longer on " + whereText(s) +
           " (HTTP 404). Download the latest version from the model's main branch instead (its files are checked "
           "against "
           "the hub's listing of it), or install the model from files you already have.";
}

// The refusal's own text comes first and is closed by sentence, so that the advice starts a new
// one.
std::string shippedFileChangedText(const std::string& listing) {
    return sentence(listing) +
           " Download the latest version from the model's main branch instead (its files are checked against the "
           "hub's listing of it), or use " +
           installFromFilesCommand + " for files of the version this build pins.";
}

std::string offlineFailureText(const DownloadSubject& s)
{
    return "The model hub is offline (HF_HUB_OFFLINE is set) and no mirror has " + subjectText(s) +
           ". Unset HF_HUB_OFFLINE to go online, then try again.";
}

std::string downloadFailureText(const std::exception& error, const DownloadSubject& s)
{
    const std::string what = subjectText(s);
    // Tested first: a full disk reported as a std::system_error would otherwise reach the general
    // text below, which advises checking that the disk is writable and says nothing of freeing
    // space.
    if (isDiskFullError(error))
        return "Not enough disk space: the disk filled up while " + s.file +
               " was being downloaded. Free some space on this computer, then try again.";
    // The connection was made and the server ended it: nothing on this computer's side is at fault.
    // libcurl's own sentence goes to the log.
    if (isTransportFailure(error) && connectionClosedByServer(error))
        return capitalised(whereText(s)) + " closed the connection while sending " + what +
               ". This computer reached it; the server ended the transfer. Try again later: the download "
               "goes on from the bytes already received.";
    // Must follow the test above, since a connection closed by the server is a transport failure
    // too and would get the wrong advice here.
    if (isTransportFailure(error))
        return "Could not reach " + whereText(s) + " for " + what + ": " + withoutFinalStop(error.what()) +
               ". Check this computer's network connection, then try again.";
    if (const auto* d = dynamic_cast<const FileDownloadError*>(&error)) {
        // There is no default: a case not listed here goes on to the tests below and still gets a
        // text.
        switch (d->errorCase()) {
        case FileDownloadError::Case::httpStatus: return statusFailure(d->status(), s);
        case FileDownloadError::Case::integrityCheckFailed:
            return s.file + " was damaged in transit: " + sentence(error.what()) + " It came from " + whereText(s) +
                   (s.repository.empty() ? std::string() : " (" + s.repository + ")") + ". Try again.";
        case FileDownloadError::Case::sizeMismatch:
        case FileDownloadError::Case::exceedsExpectedSize:
            return what + " did not arrive whole from " + whereText(s) + ": " + sentence(error.what()) + " Try again.";
        case FileDownloadError::Case::insecureURL:
            return what + " was not downloaded from " + whereText(s) + ": " + sentence(error.what()) +
                   " Set an https address for the model hub.";
        }
    }
    // What is left with a system error code is treated as a local failure to save the file, so no
    // host is named.
    if (dynamic_cast<const std::system_error*>(&error))
        return what + " could not be saved on this computer: " + sentence(error.what()) +
               " Check that the disk is writable, then try again.";
    // An error of any other type speaks for itself; only its end is put in order.
    return sentence(error.what());
}

}  // namespace vardel
