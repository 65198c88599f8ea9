#pragma once

// The sentences a user reads when a file of a model could not be had: what was being fetched (the
// file, its repository and revision), from where (the host that failed), what that means, and
// what can be done next. Every text ends with a full stop.

#include <exception>
#include <string>

namespace vardel {

// What a download was fetching, and from where.
struct DownloadSubject {
    std::string file;        // the file's path in its repository
    std::string repository;  // "owner/name"; empty when the file names no repository
    std::string revision;    // the commit (or branch) it was fetched at; may be empty
    std::string host;        // the host of the address that failed; empty when unknown
    bool fromHub = true;     // that address is the model hub's (not a mirror's)
};

// The framed text of a failed download of subject: a FileDownloadError, DownloadTransportError,
// BoundedResponse::Failed, std::system_error or any other error (its own text, completed).
std::string downloadFailureText(const std::exception& error, const DownloadSubject& subject);

// Whether a failed transfer (DownloadTransportError, BoundedResponse::Failed) is a connection that
// was made and that the server reset or closed early, rather than a host that could not be reached.
bool connectionClosedByServer(const std::exception& error);

// The hub no longer has the commit this build pins model at (subject: its repository, that
// revision and the hub's host); says what can work instead.
std::string pinnedVersionGoneText(const std::string& modelName, const DownloadSubject& subject);

// The command that installs files the user already has, with where it is: every window reaches
// Settings, and neither the Upscale sheet nor the generation card offers a command of its own that
// takes a model's or the upscaler's files.
inline constexpr const char* installFromFilesCommand = "Settings \u203a Image Generation \u203a Install from Files\u2026";

// The hub lists a file of a model with another size or SHA-256 than this build pins (listing: that
// refusal's text); says what can work instead.
std::string shippedFileChangedText(const std::string& listing);

// The hub is offline and no mirror has the file.
std::string offlineFailureText(const DownloadSubject& subject);

// The host of an address; "?" when it has none.
std::string hostOfURL(const std::string& url);

// "file of owner/name at revision 0123456789ab", as much of it as is known.
std::string subjectText(const DownloadSubject& subject);

// text with a full stop at its end (none added after ".", "!", "?" or "…").
std::string sentence(std::string text);

}  // namespace vardel
