#include "Vardel/components/open_with.h"

#include "Vardel/support/app_logger.h"

#include <QCollator>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#pragma push_macro("signals")
#undef signals
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <algorithm>
#include <memory>

namespace vardel {

namespace {

template <typename T>
struct GObjectDeleter {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    QString message() const { return error ? QString::fromUtf8(error->message) : QString(); }
};

QString fromGChars(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

ApplicationEntry entryOf(GAppInfo* info) {
    return ApplicationEntry{fromGChars(g_app_info_get_display_name(info)), fromGChars(g_app_info_get_id(info))};
}

// Natural order: runs of digits compare by their value ("App 2" before "App 10"), the rest by the
// user's collation without regard to case.
int naturalCompare(const QString& a, const QString& b, const QCollator& collator) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = a[i].isDigit(), digitB = b[j].isDigit();
        qsizetype endA = i, endB = j;
        while (endA < a.size() && a[endA].isDigit() == digitA) ++endA;
        while (endB < b.size() && b[endB].isDigit() == digitB) ++endB;
        const QStringView runA = QStringView(a).mid(i, endA - i), runB = QStringView(b).mid(j, endB - j);
        int order = 0;
        if (digitA && digitB) {
            qsizetype za = 0, zb = 0;
            while (za + 1 < runA.size() && runA[za] == QLatin1Char('0')) ++za;
            while (zb + 1 < runB.size() && runB[zb] == QLatin1Char('0')) ++zb;
            const QStringView valueA = runA.mid(za), valueB = runB.mid(zb);
            order = valueA.size() != valueB.size() ? (valueA.size() < valueB.size() ? -1 : 1)
                                                    : valueA.compare(valueB);
        } else {
            order = collator.compare(runA, runB);
        }
        if (order != 0) return order;
        i = endA;
        j = endB;
    }
    return (a.size() - i) < (b.size() - j) ? -1 : ((a.size() - i) > (b.size() - j) ? 1 : 0);
}

void sortNaturally(std::vector<ApplicationEntry>& entries) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(entries.begin(), entries.end(), [&](const ApplicationEntry& a, const ApplicationEntry& b) {
        return naturalCompare(a.displayName, b.displayName, collator) < 0;
    });
}

GObjectPtr<GAppInfo> defaultApplication(const QString& contentType) {
    return GObjectPtr<GAppInfo>(g_app_info_get_default_for_type(contentType.toUtf8().constData(), FALSE));
}

}  // namespace

QString contentTypeOf(const std::filesystem::path& file) {
    GObjectPtr<GFile> gfile(g_file_new_for_path(file.c_str()));
    GErrorHolder error;
    GObjectPtr<GFileInfo> info(g_file_query_info(gfile.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                                 G_FILE_QUERY_INFO_NONE, nullptr, &error.error));
    if (info) {
        if (const char* type = g_file_info_get_content_type(info.get())) return QString::fromUtf8(type);
    }
    gboolean uncertain = FALSE;
    char* guessed = g_content_type_guess(file.filename().c_str(), nullptr, 0, &uncertain);
    const QString type = fromGChars(guessed);
    g_free(guessed);
    return type;
}

QString defaultApplicationName(const std::filesystem::path& file) {
    const GObjectPtr<GAppInfo> app = defaultApplication(contentTypeOf(file));
    if (!app) return QObject::tr("Default App");
    return fromGChars(g_app_info_get_display_name(app.get()));
}

namespace {

// An application that opens files it is handed: its command takes files or addresses, and it is
// no terminal program (Vim, a shell) nor one the desktop hides.
bool opensFiles(GAppInfo* info) {
    if (!g_app_info_should_show(info)) return false;
    if (!g_app_info_supports_files(info) && !g_app_info_supports_uris(info)) return false;
    if (G_IS_DESKTOP_APP_INFO(info) && g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(info), "Terminal"))
        return false;
    return true;
}

// Whether the entry's own MimeType key names the type or a type it is a kind of; read from the
// entry itself, for folders of entries that have no mimeinfo.cache beside them.
bool declaresType(GAppInfo* info, const QString& type) {
    if (!G_IS_DESKTOP_APP_INFO(info)) return false;
    char* declared = g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(info), "MimeType");
    if (!declared) return false;
    const QStringList types = QString::fromUtf8(declared).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    g_free(declared);
    const QByteArray wanted = type.toUtf8();
    return std::any_of(types.begin(), types.end(), [&](const QString& t) {
        return g_content_type_is_a(wanted.constData(), t.trimmed().toUtf8().constData());
    });
}

}  // namespace

std::vector<ApplicationEntry> openWithApplications(const std::filesystem::path& file) {
    const QString type = contentTypeOf(file);
    const GObjectPtr<GAppInfo> fallback = defaultApplication(type);
    std::vector<ApplicationEntry> entries;
    const auto add = [&](GAppInfo* info) {
        if (fallback && g_app_info_equal(info, fallback.get())) return;
        ApplicationEntry entry = entryOf(info);
        if (std::find_if(entries.begin(), entries.end(), [&](const ApplicationEntry& e) { return e.id == entry.id; }) ==
            entries.end())
            entries.push_back(std::move(entry));
    };
    GList* registered = g_app_info_get_all_for_type(type.toUtf8().constData());
    for (GList* node = registered; node; node = node->next) add(static_cast<GAppInfo*>(node->data));
    g_list_free_full(registered, g_object_unref);
    // The desktop's index of types (mimeinfo.cache) may be missing for a folder of entries: the
    // entries that say themselves that they open the type count as well.
    if (!type.isEmpty()) {
        GList* all = g_app_info_get_all();
        for (GList* node = all; node; node = node->next) {
            auto* info = static_cast<GAppInfo*>(node->data);
            if (opensFiles(info) && declaresType(info, type)) add(info);
        }
        g_list_free_full(all, g_object_unref);
    }
    sortNaturally(entries);
    return entries;
}

std::vector<ApplicationEntry> installedApplications() {
    std::vector<ApplicationEntry> entries;
    GList* all = g_app_info_get_all();
    for (GList* node = all; node; node = node->next) {
        auto* info = static_cast<GAppInfo*>(node->data);
        // "Other…" offers applications that open files, not every entry of the desktop.
        if (!opensFiles(info)) continue;
        entries.push_back(entryOf(info));
    }
    g_list_free_full(all, g_object_unref);
    sortNaturally(entries);
    return entries;
}

std::optional<QString> openWithApplication(const std::vector<std::filesystem::path>& files, const QString& applicationId) {
    GObjectPtr<GDesktopAppInfo> app(g_desktop_app_info_new(applicationId.toUtf8().constData()));
    if (!app) return QObject::tr("The application “%1” is not installed.").arg(applicationId);
    GList* list = nullptr;
    for (const std::filesystem::path& file : files) list = g_list_append(list, g_file_new_for_path(file.c_str()));
    GErrorHolder error;
    // GIO puts the files in place of the Exec line's field codes and starts the program itself.
    const gboolean started = g_app_info_launch(G_APP_INFO(app.get()), list, nullptr, &error.error);
    g_list_free_full(list, g_object_unref);
    if (started) return std::nullopt;
    AppLogger::ui().warning("could not open {} file(s) with {}: {}", files.size(), applicationId.toStdString(),
                            error.message().toStdString());
    return error.message().isEmpty() ? QObject::tr("The application could not be started.") : error.message();
}

void fillOpenWithMenu(QMenu& menu, const std::vector<std::filesystem::path>& files, QWidget* chooserParent,
                      OpenFailure onFailure) {
    if (files.empty()) return;
    const std::vector<ApplicationEntry> applications = openWithApplications(files.front());
    for (const ApplicationEntry& app : applications) {
        QAction* item = menu.addAction(app.displayName);
        item->setData(app.id);
        QObject::connect(item, &QAction::triggered, &menu, [files, id = app.id, onFailure] {
            if (const auto failure = openWithApplication(files, id); failure && onFailure) onFailure(*failure);
        });
    }
    if (!applications.empty()) menu.addSeparator();
    QAction* other = menu.addAction(QObject::tr("Other…"));
    QPointer<QWidget> parent(chooserParent);
    QObject::connect(other, &QAction::triggered, &menu, [files, parent, onFailure] {
        ApplicationChooser::present(files, parent, onFailure);
    });
}

// MARK: chooser

ApplicationChooser::ApplicationChooser(std::vector<std::filesystem::path> files, OpenFailure onFailure, QWidget* parent)
    : QDialog(parent), files_(std::move(files)), onFailure_(std::move(onFailure)), applications_(installedApplications()) {
    setWindowTitle(tr("Open With"));
    auto* column = new QVBoxLayout(this);
    auto* prompt = new QLabel(files_.size() == 1 ? tr("Choose an application to open “%1”.")
                                                       .arg(QString::fromStdString(files_.front().filename().string()))
                                                 : tr("Choose an application to open %1 files.").arg(files_.size()));
    prompt->setWordWrap(true);
    column->addWidget(prompt);
    filter_ = new QLineEdit;
    filter_->setPlaceholderText(tr("Search"));
    filter_->setClearButtonEnabled(true);
    column->addWidget(filter_);
    list_ = new QListWidget;
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    for (const ApplicationEntry& app : applications_) {
        auto* item = new QListWidgetItem(app.displayName, list_);
        item->setData(Qt::UserRole, app.id);
    }
    column->addWidget(list_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    open_ = buttons->addButton(tr("Open"), QDialogButtonBox::AcceptRole);
    open_->setEnabled(false);
    column->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(filter_, &QLineEdit::textChanged, this, &ApplicationChooser::applyFilter);
    connect(list_, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current) { open_->setEnabled(current && !current->isHidden()); });
    connect(list_, &QListWidget::itemActivated, this, [this] { accept(); });
    resize(420, 480);
}

std::optional<ApplicationEntry> ApplicationChooser::chosen() const {
    const QListWidgetItem* item = list_->currentItem();
    if (!item || item->isHidden()) return std::nullopt;
    return ApplicationEntry{item->text(), item->data(Qt::UserRole).toString()};
}

void ApplicationChooser::applyFilter(const QString& text) {
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        item->setHidden(!text.isEmpty() && !item->text().contains(text, Qt::CaseInsensitive));
    }
    open_->setEnabled(chosen().has_value());
}

void ApplicationChooser::done(int result) {
    const std::optional<ApplicationEntry> app = result == QDialog::Accepted ? chosen() : std::nullopt;
    if (result == QDialog::Accepted && !app) return;  // nothing chosen: stay open
    QDialog::done(result);
    if (!app) return;
    if (const auto failure = openWithApplication(files_, app->id); failure && onFailure_) onFailure_(*failure);
}

ApplicationChooser* ApplicationChooser::present(std::vector<std::filesystem::path> files, QWidget* parent,
                                                OpenFailure onFailure) {
    auto* chooser = new ApplicationChooser(std::move(files), std::move(onFailure), parent);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->open();
    return chooser;
}

}  // namespace vardel

#include "moc_open_with.cpp"
