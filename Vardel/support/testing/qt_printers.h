#pragma once

// Readable Qt values in test failure messages (GoogleTest's PrintTo, found by argument-dependent
// lookup in Qt's namespace).

#include <QString>
#include <QStringList>
#include <QVariant>

#include <ostream>

QT_BEGIN_NAMESPACE
void PrintTo(const QString& text, std::ostream* os);
void PrintTo(const QStringList& list, std::ostream* os);
void PrintTo(const QVariant& value, std::ostream* os);
QT_END_NAMESPACE
