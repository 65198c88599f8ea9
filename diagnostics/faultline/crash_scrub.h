#pragma once

// What a crash report may carry when it leaves the machine: every event and breadcrumb passes
// through these pure functions first. They remove fields that may identify the user or the
// machine, keep only an allow-list of contexts, tags and breadcrumbs, and redact every remaining
// text of home folders, paths below them, URLs, addresses, host names and access tokens, leaving
// file, library and code-symbol names readable.

#include "diagnostics/faultline/crash_event.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

namespace CrashScrub {

// The home folder of the process ($HOME) and of the user by the password database, when known
// (both kept when equal).
std::vector<std::string> knownUserPaths();

// Redacts one text: the known paths and any /home/NAME, /Users/NAME, /media/NAME and
// /run/media/NAME become "~", and of a path below "~" only the last component stays; access
// tokens become "<token>", URLs "<url>", addresses and host names "<host>". Invalid UTF-8 is
// replaced, and only the first 64 KiB of a longer text are kept.
std::string redact(std::string_view text, const std::vector<std::string>& knownPaths);

// A dotted name that reads as code (Type.member, a file name with a known extension) rather than
// as a host.
bool looksLikeCodeSymbol(std::string_view text);

CrashEvent scrub(CrashEvent event, const std::vector<std::string>& knownPaths);
// Nothing when the breadcrumb is not of the category "app".
std::optional<CrashBreadcrumb> scrub(CrashBreadcrumb breadcrumb, const std::vector<std::string>& knownPaths);

// Texts longer than this are cut before redaction.
inline constexpr std::size_t maxRedactedBytes = 64 * 1024;

}  // namespace CrashScrub

}  // namespace vardel
