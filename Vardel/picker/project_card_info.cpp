#include "Vardel/picker/project_card_info.h"

#include <QLocale>
#include <QStringList>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vardel {

std::optional<QString> ProjectCardInfo::subtitleText() const {
    if (!subtitle) return std::nullopt;
    if (const auto* p = std::get_if<PathSubtitle>(&*subtitle)) return p->path;
    if (const auto* n = std::get_if<NestedSubtitle>(&*subtitle)) return QStringLiteral("↳ Inside ") + n->parentName;
    return QStringLiteral("On “") + std::get<VolumeSubtitle>(*subtitle).name + QStringLiteral("”");
}

QString ProjectCardInfo::accessibilityLabel(bool isOpening) const {
    QStringList parts;
    parts << (isOpening ? QStringLiteral("Opening ") + name : name);
    if (availability == Availability::folderNotFound) parts << QStringLiteral("Folder not found");
    if (availability == Availability::driveNotConnected) parts << QStringLiteral("Drive not connected");
    if (isPinned) parts << QStringLiteral("Pinned");
    if (isReadOnly) parts << QStringLiteral("Read-only");
    if (auto text = subtitleText()) parts << *text;
    if (!summary.isEmpty()) parts << summary;
    return parts.join(QStringLiteral(", "));
}

namespace ProjectCardText {

const QByteArray& homeDirectory() {
    static const QByteArray home = [] {
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
            return QByteArray(entry->pw_dir);
        if (const char* env = std::getenv("HOME")) return QByteArray(env);
        return QByteArray("/");
    }();
    return home;
}

QByteArray abbreviatingHome(const QByteArray& path, QByteArray home) {
    if (home.size() > 1 && home.endsWith('/')) home.chop(1);
    if (home.isEmpty()) return path;
    if (path == home) return QByteArrayLiteral("~");
    if (path.startsWith(home + '/')) return '~' + path.mid(home.size());
    return path;
}

QString shortenedPath(const QString& path) {
    const QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (components.size() <= 3) return path;
    QString out = path.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
    out += components[0] + QLatin1Char('/') + components[1] + QStringLiteral("/…/") + components.last();
    return out;
}

std::optional<FolderRef> enclosingProject(const FolderRef& ref, const std::vector<FolderRef>& among) {
    if (!ref.path || ref.path->isEmpty()) return std::nullopt;
    const FolderRef* best = nullptr;
    for (const FolderRef& candidate : among) {
        if (candidate.id == ref.id || !candidate.path || candidate.path->isEmpty() || *candidate.path == *ref.path)
            continue;
        const QByteArray prefix = candidate.path->endsWith('/') ? *candidate.path : *candidate.path + '/';
        if (!ref.path->startsWith(prefix)) continue;
        if (!best || candidate.path->size() > best->path->size()) best = &candidate;
    }
    if (!best) return std::nullopt;
    return *best;
}

QHash<QUuid, QString> parentNames(const std::vector<FolderRef>& refs) {
    QHash<QUuid, QString> names;
    for (const FolderRef& ref : refs)
        if (auto parent = enclosingProject(ref, refs)) names.insert(ref.id, parent->name);
    return names;
}

QString summary(std::optional<qint64> itemCount, const std::optional<QString>& openedLabel) {
    if (itemCount && *itemCount == 0) return QStringLiteral("No items yet");
    QStringList parts;
    if (itemCount)
        parts << QLocale().toString(*itemCount) + (*itemCount == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
    if (openedLabel) parts << QStringLiteral("Opened ") + *openedLabel;
    return parts.join(QStringLiteral(" · "));
}

namespace {

struct Formatter {
    std::unique_ptr<icu::RelativeDateTimeFormatter> icu;
};

Formatter& formatter() {
    static Formatter f = [] {
        Formatter out;
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale locale(QLocale().name().toUtf8().constData());
        out.icu = std::make_unique<icu::RelativeDateTimeFormatter>(locale, nullptr, UDAT_STYLE_LONG,
                                                                   UDISPCTX_CAPITALIZATION_NONE, status);
        if (U_FAILURE(status)) out.icu.reset();
        return out;
    }();
    return f;
}

std::mutex& formatterMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

QString relativeDate(const QDateTime& date, const QDateTime& now) {
    const double seconds = static_cast<double>(date.secsTo(now));
    const double past = seconds >= 0 ? 1 : -1;
    const double magnitude = std::abs(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    double value = magnitude;
    // Calendar days for days and weeks, so that last evening reads "yesterday".
    const qint64 days = std::abs(date.date().daysTo(now.date()));
    if (magnitude < 60) {
        unit = UDAT_REL_UNIT_SECOND;
    } else if (magnitude < 3600) {
        unit = UDAT_REL_UNIT_MINUTE;
        value = std::floor(magnitude / 60);
    } else if (days == 0) {
        unit = UDAT_REL_UNIT_HOUR;
        value = std::floor(magnitude / 3600);
    } else if (days < 7) {
        unit = UDAT_REL_UNIT_DAY;
        value = static_cast<double>(days);
    } else if (days < 30) {
        unit = UDAT_REL_UNIT_WEEK;
        value = std::floor(static_cast<double>(days) / 7);
    } else if (days < 365) {
        unit = UDAT_REL_UNIT_MONTH;
        value = std::floor(static_cast<double>(days) / 30);
    } else {
        unit = UDAT_REL_UNIT_YEAR;
        value = std::floor(static_cast<double>(days) / 365);
    }
    std::lock_guard lock(formatterMutex());
    Formatter& f = formatter();
    if (!f.icu) return {};
    icu::UnicodeString text;
    UErrorCode status = U_ZERO_ERROR;
    f.icu->format(-past * value, unit, text, status);
    if (U_FAILURE(status)) return {};
    std::string utf8;
    text.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

}  // namespace ProjectCardText

}  // namespace vardel
