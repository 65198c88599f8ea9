/*
 * Turns the live jobs of one project and its saved history into a single flat list, paints its
 * rows and passes clicks and menu choices on to the canvas, the service and the history. Changes
 * of the history groups and of the jobs are gathered into one refresh on the next turn of the
 * event loop, which rebuilds the rows and then restores the selection from the canvas. The canvas
 * decides what is highlighted: a click only asks it to change, and the list follows its answer.
 * Thumbnails are loaded on demand as rows are painted.
 */
#include "Vardel/workspace/views/history_sidebar_view.h"

#include <set>

#include "Vardel/components/focus_ring_overlay.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/workspace/workspace_canvas_model.h"
#include "Vardel/workspace/generate_result.h"
#include "Vardel/workspace/history_panel_view_model.h"
#include "Vardel/workspace/views/generate_job_actions.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace vardel {

namespace {

constexpr int kThumbnailPixels = 160;
const QColor kOrange(255, 149, 0);

QString qs(const std::string& s) { return QString::fromStdString(s); }

QString elided(const QString& text, const QFont& font, int width) {
    // In a very narrow list the space left for text can come out negative; it is treated as zero.
    return QFontMetrics(font).elidedText(text, Qt::ElideRight, std::max(0, width));
}

}  // namespace

// The outcome decides first. A missing file matters only for a finished generation, where the
// notice takes the place of the model and the size, while the time stays. A cancelled job names
// its step when one was recorded, as in "Cancelled at step 12".
QString historyDetailText(const GenerateJobOutcome& outcome, bool isFileMissing, const std::optional<QString>& model,
                          const std::optional<QString>& size, const std::optional<QString>& time) {
    switch (outcome.kind) {
    case GenerateJobOutcome::Kind::failed: return joinedParts({QStringLiteral("Failed"), qs(outcome.reason), time});
    case GenerateJobOutcome::Kind::cancelled:
        if (outcome.step) return joinedParts({QStringLiteral("Cancelled at step %1").arg(*outcome.step), time});
        return joinedParts({QStringLiteral("Cancelled"), time});
    case GenerateJobOutcome::Kind::noOutput: return joinedParts({QStringLiteral("No file saved"), time});
    case GenerateJobOutcome::Kind::finished:
        if (isFileMissing) return joinedParts({QStringLiteral("File moved or deleted"), time});
        return joinedParts({model, size, time});
    }
    return {};
}

// An absent model or size is passed on as an empty optional, which is how a run with mixed values
// is described by its count. Only a count of 1 takes the singular; 0 reads "0 generations".
QString runSummaryText(const std::optional<std::string>& model, const std::optional<std::string>& size, int count) {
    std::optional<QString> m, s;
    if (model) m = qs(*model);
    if (size) s = qs(*size);
    const QString countText = count == 1 ? QStringLiteral("1 generation") : QStringLiteral("%1 generations").arg(count);
    return joinedParts({m, s, countText});
}

// ---- model ----

namespace {
HistoryListModel::Row makeRow(HistoryListModel::RowKind kind, const QUuid& id, const QString& title = {}) {
    HistoryListModel::Row row;
    row.kind = kind;
    row.id = id;
    row.title = title;
    return row;
}
}  // namespace

HistoryListModel::HistoryListModel(HistoryPanelViewModel& history, GenerationService& service, QUuid projectID,
                                   std::function<std::optional<std::filesystem::path>()> folder, QObject* parent)
    : QAbstractListModel(parent), history_(history), service_(service), projectID_(projectID),
      folder_(std::move(folder)) {
    rebuild();
}

// Replaces the whole list inside a model reset, so row numbers and indexes taken earlier no longer
// hold; callers keep a row's id instead. With recheckFiles the images and the missing marks are
// forgotten and looked up again on demand. fileSizes_ is kept, so captions go on showing the sizes
// already read while the images reload.
void HistoryListModel::rebuild(bool recheckFiles) {
    beginResetModel();
    rows_.clear();
    if (recheckFiles) {
        // Loads under way still answer; their answers are only kept until the next look.
        thumbnails_.clear();
        missing_.clear();
    }
    std::vector<Row> queue;
    for (const auto& job : service_.jobs()) {
        // Jobs that have ended are left out here, since the history part below is where past
        // generations are listed. The search text filters the queue by prompt as well.
        if (job.projectID != projectID_ || !job.status.isLive()) continue;
        if (!HistoryPanelViewModel::matchesSearch(job.prompt, history_.searchText())) continue;
        Row row = makeRow(RowKind::job, job.id);
        const std::string title = trimmedText(job.prompt);
        // A prompt of nothing but white space would leave the row without a title, so the
        // template's name stands in.
        row.title = qs(title.empty() ? job.templateName : title);
        row.detail = queueStatusText(job);
        row.selectable = job.status.kind() != GenerationJobStatus::Kind::queued;
        // Progress is set only with a total of at least 1, because the delegate divides by it when
        // it draws the bar.
        if (job.status.isRunning() && job.status.total() >= 1)
            row.progress = std::make_pair(job.status.step(), job.status.total());
        row.tooltip = qs(job.prompt);
        queue.push_back(std::move(row));
    }
    if (!queue.empty()) {
        rows_.push_back(makeRow(RowKind::queueHeader, {}, QStringLiteral("Queue")));
        for (auto& r : queue) rows_.push_back(std::move(r));
    }
    int number = 0;
    for (const auto& group : history_.groups()) {
        Row header = makeRow(RowKind::dateHeader, {}, group.group.title(history_.calendar()));
        // The queue's rows were moved out one by one, but the vector keeps its length, so empty()
        // still tells whether a queue is shown. With a queue, the first date header gets a line
        // above it; without one, only the second and later headers do.
        header.divider = number++ > 0 || !queue.empty();
        rows_.push_back(std::move(header));
        for (const auto& run : group.runs) {
            std::vector<HistoryEntry> alive;
            for (const auto& e : run.entries)
                if (isAlive(e)) alive.push_back(e);
            // A run whose entries have all been deleted gets no header.
            if (alive.empty()) continue;
            // A run without an identity gets a null id. That does no harm to lookups, because
            // rowOf and rowID consider only job and entry rows.
            Row head = makeRow(RowKind::runHeader, run.identity().value_or(QUuid()), qs(run.title));
            head.detail = runSummaryText(run.model, run.sharedSize(), static_cast<int>(run.entries.size()));
            head.runEntries = run.entries;
            head.sharedModel = run.model;
            head.tooltip = qs(run.title);
            rows_.push_back(std::move(head));
            for (const auto& entry : alive) {
                Row row = makeRow(RowKind::entry, entry->id(), qs(promptTitle(*entry)));
                row.entry = entry;
                // The date group travels with the entry because data() needs it to word the time
                // label, and the shared model tells data() to leave the model out of the entry's
                // own line.
                row.group = group.group;
                row.sharedModel = run.model;
                row.selectable = true;
                rows_.push_back(std::move(row));
            }
        }
    }
    endResetModel();
}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: Qt asks for the children of a row by passing it as the parent, and a row
    // has none.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

Qt::ItemFlags HistoryListModel::flags(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= rowCount()) return Qt::NoItemFlags;
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    // Headers and waiting jobs are enabled but cannot be selected.
    return row.selectable ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemIsEnabled;
}

// Starts at most one load per path: a path that is loaded, known to be missing or still loading is
// not asked for again. It is const because painting reaches it through thumbnail(); the caches are
// filled later, when the answer arrives.
void HistoryListModel::requestThumbnail(const Row& row) const {
    const auto folder = folder_ ? folder_() : std::nullopt;
    if (!folder || !row.entry) return;
    const auto paths = row.entry->outputPaths();
    if (paths.empty()) return;
    const QString key = qs(paths.front());
    if (thumbnails_.contains(key) || missing_.contains(key) || loading_.contains(key)) return;
    loading_.insert(key);
    QPointer<const HistoryListModel> self(this);
    // The continuation is given the model as its context, so it runs on the model's thread and the
    // caches need no lock. The request holds the path and not a row number, since the list may
    // have been rebuilt in between.
    loadWorkspaceImage(*folder, paths.front(), kThumbnailPixels)
        .then(const_cast<HistoryListModel*>(this), [self, key](const WorkspaceImage& loaded) {
            if (!self) return;
            auto* model = const_cast<HistoryListModel*>(self.data());
            model->loading_.remove(key);
            if (loaded.missing) {
                model->missing_.insert(key);
            } else {
                // An image that came back null is stored too. The path then counts as loaded, so
                // it is not requested at each repaint, and symbolOf shows the photo symbol for it.
                model->thumbnails_.insert(key, loaded.image);
                if (loaded.fileSize.isValid()) model->fileSizes_.insert(key, loaded.fileSize);
            }
            // The whole range is announced, not one row: the file's size also feeds the run
            // header's line, and the rows may have moved since the request. An empty list has no
            // last index to name, hence the check.
            if (model->rowCount() > 0) emit model->dataChanged(model->index(0), model->index(model->rowCount() - 1));
            emit model->thumbnailsChanged();
        });
}

// Returns what is cached and, as a side effect, asks for what is not. The first call therefore
// gives a null image, and the repaint after dataChanged picks up the real one. The row must be
// within range, and a finished outcome is relied on to have at least one output path.
QImage HistoryListModel::thumbnail(int row) const {
    const Row& r = rows_[static_cast<std::size_t>(row)];
    if (r.kind != RowKind::entry || !isAlive(r.entry)) return {};
    if (GenerateJobOutcome::of(*r.entry).kind != GenerateJobOutcome::Kind::finished) return {};
    const auto paths = r.entry->outputPaths();
    const QString key = qs(paths.front());
    if (!thumbnails_.contains(key)) requestThumbnail(r);
    return thumbnails_.value(key);
}

// The size read from the file wins over the one recorded with the settings. If 512 by 512 was
// asked for and the file holds 1024 by 1024, the text is "512 × 512" until the image has been
// loaded and "1024 × 1024" from then on.
std::optional<std::string> HistoryListModel::sizeText(const HistoryEntry& entry) const {
    if (!isAlive(entry)) return std::nullopt;
    const auto paths = entry->outputPaths();
    if (!paths.empty())
        if (const auto it = fileSizes_.constFind(qs(paths.front())); it != fileSizes_.cend())
            return std::to_string(it->width()) + " \u00D7 " + std::to_string(it->height());
    return generationSizeText(entryValues(*entry));
}

// A file counts as missing only after a load has reported it, so false can also mean that nobody
// has looked yet.
bool HistoryListModel::isFileMissing(int row) const {
    const Row& r = rows_[static_cast<std::size_t>(row)];
    if (r.kind != RowKind::entry || !isAlive(r.entry)) return false;
    const auto paths = r.entry->outputPaths();
    return !paths.empty() && missing_.contains(qs(paths.front()));
}

// An empty string tells the delegate to draw the thumbnail instead of a symbol. A finished entry
// starts with the photo symbol, then turns to the empty string when its image arrives or to the
// question mark when the file is found missing.
std::string HistoryListModel::symbolOf(int row) const {
    const Row& r = rows_[static_cast<std::size_t>(row)];
    if (r.kind != RowKind::entry || !isAlive(r.entry)) return {};
    switch (GenerateJobOutcome::of(*r.entry).kind) {
    case GenerateJobOutcome::Kind::failed: return "exclamationmark.triangle";
    case GenerateJobOutcome::Kind::cancelled: return "stop.circle";
    case GenerateJobOutcome::Kind::finished:
        if (isFileMissing(row)) return "questionmark.square.dashed";
        return thumbnail(row).isNull() ? "photo" : "";
    case GenerateJobOutcome::Kind::noOutput: return "photo";
    }
    return {};
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& r = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case kindRole: return static_cast<int>(r.kind);
    case idRole: return r.id;
    case titleRole: return r.title;
    case dividerRole: return r.divider;
    case symbolRole: return qs(symbolOf(index.row()));
    case detailRole:
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole:
    case Qt::DisplayRole: {
        // The header's line is worked out on each read and not taken from the row's stored detail,
        // because file sizes become known after the rows were built.
        if (r.kind == RowKind::runHeader && role != Qt::ToolTipRole && !r.runEntries.empty()) {
            // The run's one size, of its files as far as they were read.
            std::set<std::optional<std::string>> sizes;
            // An unknown size goes into the set as a value of its own. Three entries of "512 ×
            // 512" give one element and that size is shown; if one of the three has no size, the
            // set holds two elements and the header shows none.
            for (const auto& e : r.runEntries) sizes.insert(sizeText(e));
            const auto shared = sizes.size() == 1 ? *sizes.begin() : std::nullopt;
            const QString detail = runSummaryText(r.sharedModel, shared, static_cast<int>(r.runEntries.size()));
            if (role == Qt::AccessibleTextRole) return r.title + QStringLiteral(", ") + detail;
            return role == detailRole ? detail : r.title;
        }
        if (r.kind != RowKind::entry) {
            if (role == Qt::ToolTipRole) return r.tooltip.isEmpty() ? QVariant() : QVariant(r.tooltip);
            // A run header or a queued job is read as one element: its title and its detail line.
            if (role == Qt::AccessibleTextRole && (r.kind == RowKind::runHeader || r.kind == RowKind::job) &&
                !r.detail.isEmpty())
                return r.title + QStringLiteral(", ") + r.detail;
            return role == detailRole ? r.detail : r.title;
        }
        // An entry can be deleted between the history's change and the rebuild on the next turn;
        // its row then reads as empty.
        if (!isAlive(r.entry)) return QString();
        const auto outcome = GenerateJobOutcome::of(*r.entry);
        std::optional<QString> model, size;
        if (!r.sharedModel) model = qs(modelLabel(*r.entry));
        if (auto s = sizeText(r.entry)) size = qs(*s);
        const auto time = r.group->timeLabel(r.entry->createdAt(), history_.calendar());
        const QString detail = historyDetailText(outcome, isFileMissing(index.row()), model, size, time);
        // The painted line holds only the detail, so the title is added for screen readers and for
        // the view's type-to-find, which searches the display text. The tooltip gives the full
        // detail that the two painted lines may cut short.
        if (role == Qt::AccessibleTextRole || role == Qt::DisplayRole) return r.title + QStringLiteral(", ") + detail;
        return detail;
    }
    case Qt::AccessibleDescriptionRole:
        // Screen readers announce the headers as headings and skip nothing of the rows.
        switch (r.kind) {
        case RowKind::queueHeader:
        case RowKind::dateHeader: return QStringLiteral("Heading");
        case RowKind::runHeader: return QStringLiteral("Heading, prompt run");
        case RowKind::job: return QStringLiteral("Queued job");
        case RowKind::entry: return QStringLiteral("Generation");
        }
        return {};
    default: return {};
    }
}

// The kind is compared along with the id, so a header that carries the same id as an entry is
// never returned, and a job and an entry are told apart.
std::optional<int> HistoryListModel::rowOf(const GenerateHistoryRowID& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        if (r.id != id.id) continue;
        if ((id.kind == GenerateHistoryRowID::Kind::job && r.kind == RowKind::job) ||
            (id.kind == GenerateHistoryRowID::Kind::entry && r.kind == RowKind::entry))
            return static_cast<int>(i);
    }
    return std::nullopt;
}

std::optional<GenerateHistoryRowID> HistoryListModel::rowID(int row) const {
    if (row < 0 || row >= rowCount()) return std::nullopt;
    const Row& r = rows_[static_cast<std::size_t>(row)];
    if (r.kind == RowKind::job) return GenerateHistoryRowID::job(r.id);
    if (r.kind == RowKind::entry) return GenerateHistoryRowID::entry(r.id);
    return std::nullopt;
}

// ---- delegate ----

HistoryRowDelegate::HistoryRowDelegate(HistoryListModel& model, GenerationService& service, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), service_(service) {}

// These heights go together with the offsets in paint() and have to be changed with them. A date
// header with a divider is 40 high because paint() gives the top 12 to the line and keeps the
// usual 28 for the text.
QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto kind = static_cast<HistoryListModel::RowKind>(index.data(HistoryListModel::kindRole).toInt());
    const int width = option.rect.width();
    switch (kind) {
    case HistoryListModel::RowKind::queueHeader: return {width, 28};
    case HistoryListModel::RowKind::dateHeader: return {width, index.data(HistoryListModel::dividerRole).toBool() ? 40 : 28};
    case HistoryListModel::RowKind::runHeader: return {width, 42};
    case HistoryListModel::RowKind::job: return {width, 48};
    case HistoryListModel::RowKind::entry: return {width, 54};
    }
    return {width, 28};
}

void HistoryRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto kind = static_cast<HistoryListModel::RowKind>(index.data(HistoryListModel::kindRole).toInt());
    const QPalette& pal = option.palette;
    // The content is inset by 8 on each side, while the selection below is drawn on the full
    // rectangle with an inset of 4, so the highlight reaches past the text.
    const QRect r = option.rect.adjusted(8, 0, -8, 0);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const bool selected = option.state & QStyle::State_Selected;
    if (selected) {
        p->setPen(Qt::NoPen);
        p->setBrush(pal.color(QPalette::Highlight));
        p->drawPath(roundedRectPath(QRectF(option.rect.adjusted(4, 1, -4, -1)), 6));
    }
    const QColor text = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text);
    const QColor secondary = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::PlaceholderText);
    const QFont caption = textFont(TextStyle::caption);
    switch (kind) {
    case HistoryListModel::RowKind::queueHeader:
    case HistoryListModel::RowKind::dateHeader: {
        QRect band = r;
        if (index.data(HistoryListModel::dividerRole).toBool()) {
            p->setPen(SharedColors::hairline(pal));
            // The half coordinate puts a line one pixel wide on the centre of a pixel row, which
            // keeps antialiasing from smearing it over two.
            p->drawLine(QPointF(r.left(), r.top() + 6.5), QPointF(r.right(), r.top() + 6.5));
            band.setTop(r.top() + 12);
        }
        p->setPen(SharedColors::named("SidebarHeader", appearanceOf(pal)).value_or(pal.color(QPalette::PlaceholderText)));
        p->setFont(textFont(TextStyle::subheadline, QFont::DemiBold));
        p->drawText(band, Qt::AlignLeft | Qt::AlignVCenter, index.data(HistoryListModel::titleRole).toString());
        break;
    }
    case HistoryListModel::RowKind::runHeader: {
        const QFont body = textFont(TextStyle::body);
        p->setFont(body);
        p->setPen(text);
        const QRect top(r.left(), r.top() + 4, r.width(), 18);
        p->drawText(top, Qt::AlignLeft | Qt::AlignVCenter,
                    elided(index.data(HistoryListModel::titleRole).toString(), body, r.width()));
        p->setFont(caption);
        p->setPen(secondary);
        const QRect bottom(r.left(), top.bottom() + 2, r.width(), 16);
        p->drawText(bottom, Qt::AlignLeft | Qt::AlignVCenter,
                    elided(index.data(HistoryListModel::detailRole).toString(), caption, r.width()));
        break;
    }
    case HistoryListModel::RowKind::entry: {
        // QRect's centre is rounded down, and the 1 makes up for it: in a row 54 high the centre
        // is 26, so the box starts at 5 and leaves 5 above and below its 44.
        const QRectF box(r.left(), r.center().y() - 22 + 1, 44, 44);
        QPainterPath clip = roundedRectPath(box, 4);
        p->fillPath(clip, SharedColors::subtleFill(pal));
        const QImage image = model_.thumbnail(index.row());
        const std::string symbol = model_.symbolOf(index.row());
        if (symbol.empty() && !image.isNull()) {
            p->save();
            p->setClipPath(clip);
            // The larger of the two ratios fills the box, and the clip cuts off the rest. An image
            // of 1024 by 512 is drawn as 88 by 44 in the 44 box, losing 22 on the left and on the
            // right.
            const double scale = std::max(box.width() / image.width(), box.height() / image.height());
            const QSizeF size(image.width() * scale, image.height() * scale);
            p->drawImage(QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size), image);
            p->restore();
        } else if (!symbol.empty()) {
            QColor color = pal.color(QPalette::PlaceholderText);
            if (symbol == "exclamationmark.triangle") color = kOrange;
            SymbolIcons::paint(*p, box.adjusted(12, 12, -12, -12), symbol, color);
        }
        p->setFont(caption);
        p->setPen(secondary);
        const QRect textRect(int(box.right()) + 8, r.top() + 4, r.right() - int(box.right()) - 8, r.height() - 8);
        const QString detail = index.data(HistoryListModel::detailRole).toString();
        QFontMetrics fm(caption);
        // At most two lines.
        QString shown = detail;
        // Text that wraps to more than two lines is cut to about two line widths. Two average
        // characters are held back because wrapping at words leaves some of the first line unused:
        // with a width of 200 and an average of 6, the limit is 388.
        if (fm.boundingRect(textRect, Qt::TextWordWrap, detail).height() > 2 * fm.lineSpacing())
            shown = fm.elidedText(detail, Qt::ElideRight, textRect.width() * 2 - fm.averageCharWidth() * 2);
        p->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, shown);
        break;
    }
    case HistoryListModel::RowKind::job: {
        const QRectF box(r.left(), r.center().y() - 16, 32, 32);
        QPainterPath clip = roundedRectPath(box, 4);
        p->fillPath(clip, SharedColors::subtleFill(pal));
        const QUuid id = index.data(HistoryListModel::idRole).toUuid();
        // A job has a picture only once the service holds a preview for it; until then a dashed
        // outline marks the place.
        if (const auto preview = service_.preview(id); preview && !preview->isNull()) {
            p->save();
            p->setClipPath(clip);
            const double scale = std::max(box.width() / preview->width(), box.height() / preview->height());
            const QSizeF size(preview->width() * scale, preview->height() * scale);
            p->drawImage(QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size), *preview);
            p->restore();
        } else {
            QPen pen(pal.color(QPalette::PlaceholderText), 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
            pen.setDashPattern({5.0, 4.0});
            p->setPen(pen);
            p->setBrush(Qt::NoBrush);
            p->drawPath(roundedRectPath(box.adjusted(0.5, 0.5, -0.5, -0.5), 4));
        }
        const int left = int(box.right()) + 8;
        const int width = r.right() - left;
        const QFont body = textFont(TextStyle::body);
        p->setFont(body);
        p->setPen(text);
        p->drawText(QRect(left, r.top() + 5, width, 17), Qt::AlignLeft | Qt::AlignVCenter,
                    elided(index.data(HistoryListModel::titleRole).toString(), body, width));
        int y = r.top() + 24;
        // Progress has no role of its own, so it is read from the row directly. The index must
        // therefore come from model_ itself and not from a proxy over it.
        const auto& row = model_.rows()[static_cast<std::size_t>(index.row())];
        if (row.progress) {
            const QRectF track(left, y, width, 3);
            p->setPen(Qt::NoPen);
            p->setBrush(selected ? QColor(255, 255, 255, 90) : SharedColors::mediumFill(pal));
            p->drawRoundedRect(track, 1.5, 1.5);
            p->setBrush(selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Highlight));
            // Step 5 of 20 in a track 200 wide fills 50. The caption then moves down by 5, from 24
            // to 29 below the row's top, and its 16 still end within the row's 48.
            p->drawRoundedRect(QRectF(left, y, width * double(row.progress->first) / row.progress->second, 3), 1.5, 1.5);
            y += 5;
        }
        p->setFont(caption);
        p->setPen(secondary);
        p->drawText(QRect(left, y, width, 16), Qt::AlignLeft | Qt::AlignVCenter,
                    elided(index.data(HistoryListModel::detailRole).toString(), caption, width));
        break;
    }
    }
    p->restore();
}

// ---- sidebar ----

GenerateHistorySidebar::GenerateHistorySidebar(HistoryPanelViewModel& history, WorkspaceCanvasModel& canvas,
                                               GenerationService& service, GenerateJobActions& actions,
                                               QUuid projectID,
                                               std::function<std::optional<std::filesystem::path>()> folder,
                                               QWidget* parent)
    : QWidget(parent), history_(history), canvas_(canvas), service_(service), actions_(actions), projectID_(projectID) {
    setObjectName(QStringLiteral("generateHistorySidebar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    model_ = new HistoryListModel(history, service, projectID, std::move(folder), this);
    list_ = new QListView(this);
    list_->setAccessibleName(QStringLiteral("History"));
    list_->setModel(model_);
    list_->setItemDelegate(new HistoryRowDelegate(*model_, service, list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setUniformItemSizes(false);
    list_->setMouseTracking(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->viewport()->setAutoFillBackground(false);
    new FocusRingOverlay(*list_);
    layout->addWidget(list_);

    // This overlay is kept out of the layout because it lies over the list. Its geometry is set by
    // hand in updateEmptyState and resizeEvent, and mouse events pass through it to the list
    // beneath.
    empty_ = new QWidget(this);
    auto* column = new QVBoxLayout(empty_);
    column->addStretch(1);
    emptySymbol_ = new QLabel(empty_);
    emptySymbol_->setAlignment(Qt::AlignCenter);
    column->addWidget(emptySymbol_);
    emptyTitle_ = new QLabel(empty_);
    emptyTitle_->setFont(textFont(TextStyle::headline));
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyTitle_->setWordWrap(true);
    column->addWidget(emptyTitle_);
    emptyDescription_ = new QLabel(empty_);
    emptyDescription_->setFont(textFont(TextStyle::callout));
    emptyDescription_->setForegroundRole(QPalette::PlaceholderText);
    emptyDescription_->setAlignment(Qt::AlignCenter);
    emptyDescription_->setWordWrap(true);
    column->addWidget(emptyDescription_);
    column->addStretch(1);
    empty_->setAttribute(Qt::WA_TransparentForMouseEvents);

    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        // The signal also fires when syncSelection moves the current row. Without the flag, that
        // would count as a click and send the canvas's own choice back to it.
        if (syncing_ || !current.isValid()) return;
        chooseRow(current.row());
    });
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& pos) {
        const QModelIndex index = list_->indexAt(pos);
        if (!index.isValid()) return;
        QMenu menu(this);
        fillRowMenu(menu, index.row());
        if (!menu.isEmpty()) menu.exec(list_->viewport()->mapToGlobal(pos));
    });
    // New history groups call for a fresh look at the files. Job changes, connected further down,
    // do not, since dropping the thumbnails each time a job reports something would make the list
    // load them over and over.
    connect(&history_, &HistoryPanelViewModel::groupsChanged, this, [this] { scheduleRefresh(true); });
    connect(&history_, &HistoryPanelViewModel::pendingClearChanged, this, [this] {
        // The dialog runs an event loop of its own, so it opens on the next turn, when the history
        // has finished emitting its signal.
        if (history_.pendingClear()) QTimer::singleShot(0, this, &GenerateHistorySidebar::presentClear);
    });
    connect(&service_, &GenerationService::jobsChanged, this, [this] { scheduleRefresh(false); });
    // A new preview changes no row, only pixels, so a repaint is enough.
    connect(&service_, &GenerationService::previewsChanged, list_->viewport(), [this] { list_->viewport()->update(); });
    connect(&canvas_, &WorkspaceCanvasModel::changed, this, &GenerateHistorySidebar::syncSelection);
    refresh();
}

// Several requests within one turn end in a single rebuild. The wish to recheck files is kept
// until that rebuild: a true followed by a false still rechecks.
void GenerateHistorySidebar::scheduleRefresh(bool recheckFiles) {
    recheckFiles_ = recheckFiles_ || recheckFiles;
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshScheduled_ = false;
        refresh();
    });
}

void GenerateHistorySidebar::refresh() {
    syncing_ = true;
    // The flag is cleared as it is read, so a request made during the rebuild counts towards the
    // next one.
    model_->rebuild(std::exchange(recheckFiles_, false));
    syncing_ = false;
    updateEmptyState();
    // The reset has dropped the selection, so it is taken from the canvas again now that the new
    // rows exist.
    syncSelection();
}

void GenerateHistorySidebar::updateEmptyState() {
    const bool queueShown = std::any_of(model_->rows().begin(), model_->rows().end(), [](const auto& r) {
        return r.kind == HistoryListModel::RowKind::job;
    });
    // The queue rows have been through the search filter as well. The message therefore appears
    // during a search when neither a job nor a history group matches, and its wording follows from
    // whether a search is on.
    const bool show = history_.groups().empty() && !queueShown;
    empty_->setVisible(show);
    if (!show) return;
    const QColor color = palette().color(QPalette::PlaceholderText);
    if (!history_.isSearching()) {
        emptySymbol_->setPixmap(SymbolIcons::pixmap("clock.arrow.circlepath", 32, color, devicePixelRatioF()));
        emptyTitle_->setText(QStringLiteral("No Generations Yet"));
        emptyDescription_->setText(QStringLiteral("Your generations appear here."));
    } else {
        emptySymbol_->setPixmap(SymbolIcons::pixmap("magnifyingglass", 32, color, devicePixelRatioF()));
        emptyTitle_->setText(QStringLiteral("No results"));
        emptyDescription_->setText(QStringLiteral("No generations match \u201C") + qs(history_.searchText()) +
                                   QStringLiteral("\u201D."));
    }
    empty_->setGeometry(rect());
    empty_->raise();
}

void GenerateHistorySidebar::resizeEvent(QResizeEvent*) { empty_->setGeometry(rect()); }

// Makes the list show what the canvas highlights. When that row is not in the list, for example
// because the search hides it, nothing is selected. The current index is cleared too, since a
// later click on the same row would otherwise not count as a change and would go unnoticed.
void GenerateHistorySidebar::syncSelection() {
    syncing_ = true;
    const auto highlighted = canvas_.highlightedRow();
    const auto row = highlighted ? model_->rowOf(*highlighted) : std::nullopt;
    if (row) {
        const QModelIndex index = model_->index(*row);
        list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else {
        list_->selectionModel()->clearSelection();
        list_->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
    syncing_ = false;
}

void GenerateHistorySidebar::chooseRow(int row) {
    const auto id = model_->rowID(row);
    if (!id) return;
    // The id is carried over to the next turn and not the row number, because a rebuild in between
    // may put another row in that place.
    const GenerateHistoryRowID chosen = *id;
    // Applied on the next turn, after the list's own write of its selection.
    QTimer::singleShot(0, this, [this, chosen] {
        if (chosen.kind == GenerateHistoryRowID::Kind::job) {
            canvas_.pick(chosen.id);
        } else if (auto entry = history_.entry(chosen.id)) {
            canvas_.select(entry);
        }
        // If the entry has gone or the canvas settled on something else, this puts the highlight
        // back in line with the canvas.
        syncSelection();
    });
}

void GenerateHistorySidebar::fillRowMenu(QMenu& menu, int row) {
    menu.clear();
    if (row < 0 || row >= model_->rowCount()) return;
    const auto& r = model_->rows()[static_cast<std::size_t>(row)];
    if (r.kind == HistoryListModel::RowKind::job) {
        // The id is copied out of the row because the rows may be rebuilt while the menu is open.
        const QUuid id = r.id;
        QPointer<GenerationService> service(&service_);
        connect(menu.addAction(QStringLiteral("Cancel")), &QAction::triggered, this, [service, id] {
            // The cancel waits until the menu has finished its trigger. It depends on the service
            // alone, so it still goes through if the sidebar is destroyed in the meantime.
            QTimer::singleShot(0, [service, id] {
                if (service) service->cancel(id);
            });
        });
        return;
    }
    if (r.kind != HistoryListModel::RowKind::entry) return;
    // fillMenu empties the menu before it fills it, so the separator and Clear History have to be
    // added after this call.
    actions_.fillMenu(menu, r.entry);
    menu.addSeparator();
    QAction* clear = menu.addAction(QStringLiteral("Clear History\u2026"));
    clear->setEnabled(!history_.isSearching());
    connect(clear, &QAction::triggered, this, [this] { history_.requestClearAll(); });
}

// A count of 1 gives "Clear 1 history entry?" and 12 gives "Clear 12 history entries?".
QString GenerateHistorySidebar::clearTitle(std::size_t count) {
    return QStringLiteral("Clear %1 history %2?").arg(count).arg(count == 1 ? QStringLiteral("entry") : QStringLiteral("entries"));
}

void GenerateHistorySidebar::presentClear() {
    const auto pending = history_.pendingClear();
    // The request may have been withdrawn between the signal and this turn, in which case there is
    // nothing to ask.
    if (!pending) return;
    const QString title = clearTitle(pending->entries.size());
    const QString message =
        QStringLiteral("This will permanently delete the project's generation history. Generated files are not affected.");
    bool confirmed = false;
    // A supplied confirmClear answers in place of the dialog, with the same title and message.
    if (confirmClear) {
        confirmed = confirmClear(title, message);
    } else {
        QMessageBox box(QMessageBox::Warning, title, message, QMessageBox::NoButton, window());
        QPushButton* clear = box.addButton(QStringLiteral("Clear History"), QMessageBox::DestructiveRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setWindowModality(Qt::WindowModal);
        box.exec();
        // Only the Clear History button confirms; Cancel, Escape and closing the box all leave the
        // history alone.
        confirmed = box.clickedButton() == clear;
    }
    // The request answered is the one presented, even if another came meanwhile.
    if (confirmed)
        history_.confirmClear(*pending);
    else
        history_.cancelClear();
}

}  // namespace vardel

#include "moc_history_sidebar_view.cpp"
