/*
 * Prints text in quotes, so a list of a and b reads ["a", "b"] and an empty one [].
 */
#include "Vardel/support/testing/qt_printers.h"

QT_BEGIN_NAMESPACE

void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[';
    for (qsizetype i = 0; i < list.size(); ++i) *os << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *os << ']';
}

// A value without a text form prints as QVariant().
void PrintTo(const QVariant& value, std::ostream* os) { *os << "QVariant(" << value.toString().toStdString() << ')'; }

QT_END_NAMESPACE
