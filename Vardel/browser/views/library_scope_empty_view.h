#pragma once

// What the library browser shows when its library scope holds no media at all: for the whole
// library "No Images" with the grid symbol, for a collection "Empty Collection" with the stacked
// rectangles, each with its description, centred in the space it has.

#include "Vardel/browsing/library_scope.h"

#include <QString>
#include <QWidget>

namespace vardel {

class LibraryScopeEmptyView : public QWidget {
    Q_OBJECT
public:
    explicit LibraryScopeEmptyView(const LibraryScope& scope, QWidget* parent = nullptr);

    void setScope(const LibraryScope& scope);
    const LibraryScope& scope() const { return scope_; }
    QString title() const;
    const char* symbol() const;
    QString description() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override { return {360, 200}; }

private:
    LibraryScope scope_;
};

}  // namespace vardel
