/*
 * Prints dates and times by the locale's short formats, after widening the year in the pattern and
 * before turning the locale's digits into Latin ones. The date and time functions share these two
 * steps, and the combined form joins their results with a space.
 */
#include "Vardel/support/date_text.h"

namespace vardel {

QString fourDigitYearFormat(const QString& format) {
    QString out;
    out.reserve(format.size() + 2);
    bool quoted = false;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format.at(i);
        if (c == QLatin1Char('\'')) {
            // A doubled quote, which stands for a literal one, flips this twice and so changes
            // nothing.
            quoted = !quoted;
            out += c;
            ++i;
            continue;
        }
        if (quoted || c != QLatin1Char('y')) {
            out += c;
            ++i;
            continue;
        }
        // The whole run becomes one year field: "dd.MM.yy" gives "dd.MM.yyyy", and "yyyy" stays as
        // it is.
        qsizetype run = 0;
        while (i + run < format.size() && format.at(i + run) == QLatin1Char('y')) ++run;
        out += QStringLiteral("yyyy");
        i += run;
    }
    return out;
}

QString latinDigits(const QString& text, const QLocale& locale) {
    const QString zero = locale.zeroDigit();
    // Locales whose digits lie outside the basic plane keep them: none of Qt's does.
    if (zero.size() != 1 || zero.at(0) == QLatin1Char('0')) return text;
    const char16_t first = zero.at(0).unicode();
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        // Relies on the ten digits being consecutive: with a zero of U+0660, U+0663 becomes '3'.
        if (u >= first && u <= first + 9) c = QChar(u'0' + (u - first));
    }
    return out;
}

QString shortDateText(const QDate& date, const QLocale& locale) {
    return latinDigits(locale.toString(date, fourDigitYearFormat(locale.dateFormat(QLocale::ShortFormat))), locale);
}

QString shortTimeText(const QTime& time, const QLocale& locale) {
    return latinDigits(locale.toString(time, locale.timeFormat(QLocale::ShortFormat)), locale);
}

QString shortDateTimeText(const QDateTime& dateTime, const QLocale& locale) {
    return shortDateText(dateTime.date(), locale) + QLatin1Char(' ') + shortTimeText(dateTime.time(), locale);
}

}  // namespace vardel
