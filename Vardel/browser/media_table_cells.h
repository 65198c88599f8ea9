#pragma once

// The texts of the library table's cells. Numbers are written independently of the user's
// locale; the file date follows the locale (and time zone) it is given, the user's by default.

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <optional>
#include <string>

namespace vardel {

class MediaEntity;

// "—" when the width is below 1; else "1024 × 768".
QString dimensionsText(std::int32_t width, std::int32_t height);
// "—" without a date; else the date and the time in the locale's short forms.
QString dateModifiedText(const std::optional<QDateTime>& date, const QLocale& locale = QLocale(),
                         const QTimeZone& zone = QTimeZone::systemTimeZone());
// "★" repeated the rating held to 0 to 5.
QString ratingStars(int rating);
// Empty when unrated; else "Rated n of 5" with n held to 5.
QString ratingCellAccessibilityText(int rating);

// What a media row shows, read once from its record (never while painting).
struct MediaTableCells {
    QString fileName;  // the last component of the relative path
    QString dimensions;
    QString dateModified;
    QString size;
    QString stars;
    QString ratingAccessibility;
    std::optional<std::string> colorLabel;  // the raw value, when it names one of the labels

    static MediaTableCells from(const MediaEntity& media, const QLocale& locale = QLocale(),
                                const QTimeZone& zone = QTimeZone::systemTimeZone());
    friend bool operator==(const MediaTableCells&, const MediaTableCells&) = default;
};

}  // namespace vardel
