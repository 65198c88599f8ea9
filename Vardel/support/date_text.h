#pragma once

// The one spelling of a date and time on a screen: the order, separators and words of the user's
// locale, with a four-digit year and Latin digits, as every other figure of the program is printed
// (sizes, dimensions and counts go through QLocale::c()). A German date reads "30.12.2026 16:27",
// an Egyptian one keeps its order and its AM/PM words but not Arabic-Indic digits.

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTime>

namespace vardel {

// The locale's short date format with every year field widened to "yyyy".
QString fourDigitYearFormat(const QString& format);

QString shortDateText(const QDate& date, const QLocale& locale = QLocale());
QString shortTimeText(const QTime& time, const QLocale& locale = QLocale());
// The date and the time, in the time zone the value carries.
QString shortDateTimeText(const QDateTime& dateTime, const QLocale& locale = QLocale());

// The locale's own digits replaced by 0-9; every other character stays.
QString latinDigits(const QString& text, const QLocale& locale);

}  // namespace vardel
