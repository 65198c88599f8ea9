#pragma once

// What the browser shows when the window's search or filters leave nothing: a magnifying glass
// and either "No results for '<text>'" with "Clear Search" (any search text, also with filters)
// or "No items match the current filters" with "Clear Filters". The caller supplies both actions.

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace vardel {

class NoResultsView : public QWidget {
    Q_OBJECT
public:
    NoResultsView(std::string searchText, std::function<void()> onClearSearch, std::function<void()> onClearFilters,
                  QWidget* parent = nullptr);

    // Shows another search text (the actions stay).
    void setSearchText(const std::string& searchText);

    QLabel* message() const { return message_; }
    QPushButton* clearSearchButton() const { return clearSearch_; }
    QPushButton* clearFiltersButton() const { return clearFilters_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    QLabel* symbol_;
    QLabel* message_;
    QPushButton* clearSearch_;
    QPushButton* clearFilters_;
};

}  // namespace vardel
