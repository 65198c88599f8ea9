#include "Vardel/components/symbol_icons.h"

#include "Vardel/support/app_logger.h"

#include <QDir>
#include <QFileInfo>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QStandardPaths>

#include <array>
#include <cmath>
#include <mutex>
#include <set>
#include <string>

namespace vardel {

namespace {

using namespace std::string_view_literals;

// Names starting with '@' are drawings of the application's own (drawOwnSymbol below).
template <std::size_t N>
using Names = std::array<std::string_view, N>;

// Names are in order of preference, and themeIcon() takes the first that works, so the symbolic
// variant comes before the full-colour one. The array size must equal the number of names, as a
// larger one would leave empty names at the end.
constexpr Names<2> kXmark{"window-close-symbolic"sv, "window-close"sv};
// A leading '@' name wins over the theme: the search ends there and the application's drawing is
// used even when the theme has an icon for a later name.
constexpr Names<2> kClear{"@xmark.circle.fill"sv, "edit-clear-symbolic"sv};
constexpr Names<2> kError{"@xmark.octagon.fill"sv, "dialog-error-symbolic"sv};
constexpr Names<2> kErrorOutline{"@xmark.octagon"sv, "dialog-error-symbolic"sv};
constexpr Names<2> kWarning{"dialog-warning-symbolic"sv, "dialog-warning"sv};
constexpr Names<2> kInfo{"@info.circle"sv, "dialog-information-symbolic"sv};
constexpr Names<2> kCheck{"object-select-symbolic"sv, "object-select"sv};
constexpr Names<2> kCheckCircle{"@checkmark.circle"sv, "emblem-ok-symbolic"sv};
constexpr Names<2> kCheckCircleFilled{"@checkmark.circle.fill"sv, "emblem-ok-symbolic"sv};
// With a single '@' name the look does not depend on the installed theme at all.
constexpr Names<1> kSeal{"@seal.check"sv};
constexpr Names<2> kShield{"security-high-symbolic"sv, "security-high"sv};
constexpr Names<2> kMore{"view-more-horizontal-symbolic"sv, "view-more-horizontal"sv};
constexpr Names<2> kPlus{"list-add-symbolic"sv, "list-add"sv};
constexpr Names<2> kMinus{"list-remove-symbolic"sv, "list-remove"sv};
constexpr Names<2> kPhoto{"image-x-generic-symbolic"sv, "image-x-generic"sv};
constexpr Names<2> kPhotoAdd{"insert-image-symbolic"sv, "insert-image"sv};
constexpr Names<2> kFolder{"folder-symbolic"sv, "folder"sv};
constexpr Names<2> kFolderNew{"folder-new-symbolic"sv, "folder-new"sv};
constexpr Names<2> kFolderBroken{"folder-visiting-symbolic"sv, "folder"sv};
// The second name is a plain folder, so a theme without the first icon still shows something
// related.
constexpr Names<2> kFolderSettings{"emblem-system-symbolic"sv, "folder"sv};
constexpr Names<2> kWaveform{"@waveform"sv, "audio-x-generic-symbolic"sv};
constexpr Names<2> kTrash{"user-trash-symbolic"sv, "user-trash"sv};
constexpr Names<2> kStarFilled{"starred-symbolic"sv, "starred"sv};
constexpr Names<2> kStar{"non-starred-symbolic"sv, "non-starred"sv};
constexpr Names<2> kGrid{"view-grid-symbolic"sv, "view-grid"sv};
constexpr Names<2> kList{"view-list-bullet-symbolic"sv, "view-list"sv};
constexpr Names<2> kColumns{"view-list-symbolic"sv, "view-list"sv};
constexpr Names<2> kQuestion{"dialog-question-symbolic"sv, "dialog-question"sv};
constexpr Names<2> kPin{"view-pin-symbolic"sv, "view-pin"sv};
constexpr Names<2> kLocked{"changes-prevent-symbolic"sv, "changes-prevent"sv};
constexpr Names<2> kUnlocked{"changes-allow-symbolic"sv, "changes-allow"sv};
constexpr Names<2> kDownload{"folder-download-symbolic"sv, "folder-download"sv};
constexpr Names<2> kTray{"mail-read-symbolic"sv, "mail-read"sv};
constexpr Names<2> kText{"format-text-plaintext-symbolic"sv, "text-x-generic"sv};
constexpr Names<2> kBook{"accessories-dictionary-symbolic"sv, "accessories-dictionary"sv};
constexpr Names<2> kTextAdd{"insert-text-symbolic"sv, "insert-text"sv};
constexpr Names<2> kFind{"edit-find-symbolic"sv, "edit-find"sv};
constexpr Names<2> kStop{"media-playback-stop-symbolic"sv, "media-playback-stop"sv};
// Three candidates: two symbolic names are tried before the full-colour one.
constexpr Names<3> kShare{"send-to-symbolic"sv, "document-send-symbolic"sv, "document-send"sv};
constexpr Names<2> kSave{"document-save-symbolic"sv, "document-save"sv};
constexpr Names<1> kSparkles{"@sparkles"sv};
constexpr Names<2> kSliders{"@sliders"sv, "preferences-other-symbolic"sv};
constexpr Names<2> kSidebarRight{"sidebar-show-right-symbolic"sv, "sidebar-show-right"sv};
constexpr Names<2> kSidebarLeft{"sidebar-show-symbolic"sv, "sidebar-show"sv};
constexpr Names<2> kServer{"network-server-symbolic"sv, "network-server"sv};
constexpr Names<2> kPencil{"document-edit-symbolic"sv, "document-edit"sv};
constexpr Names<2> kPause{"media-playback-pause-symbolic"sv, "media-playback-pause"sv};
constexpr Names<2> kPlay{"media-playback-start-symbolic"sv, "media-playback-start"sv};
constexpr Names<2> kEye{"view-reveal-symbolic"sv, "view-reveal"sv};
constexpr Names<2> kDrive{"drive-harddisk-symbolic"sv, "drive-harddisk"sv};
constexpr Names<2> kDriveGone{"media-eject-symbolic"sv, "media-eject"sv};
constexpr Names<2> kDice{"media-playlist-shuffle-symbolic"sv, "media-playlist-shuffle"sv};
constexpr Names<2> kCpu{"system-run-symbolic"sv, "system-run"sv};
constexpr Names<2> kClock{"alarm-symbolic"sv, "appointment-soon-symbolic"sv};
constexpr Names<2> kHistory{"document-open-recent-symbolic"sv, "document-open-recent"sv};
constexpr Names<1> kChevronUpDown{"@chevron.up.chevron.down"sv};
constexpr Names<2> kChevronUp{"@chevron.up"sv, "pan-up-symbolic"sv};
constexpr Names<2> kChevronDown{"@chevron.down"sv, "pan-down-symbolic"sv};
constexpr Names<2> kChevronRight{"@chevron.right"sv, "pan-end-symbolic"sv};
constexpr Names<2> kChevronLeft{"@chevron.left"sv, "pan-start-symbolic"sv};
constexpr Names<2> kSort{"view-sort-descending-symbolic"sv, "view-sort-descending"sv};
constexpr Names<2> kRefresh{"view-refresh-symbolic"sv, "view-refresh"sv};
constexpr Names<2> kUp{"go-up-symbolic"sv, "go-up"sv};
constexpr Names<2> kExpand{"view-fullscreen-symbolic"sv, "view-fullscreen"sv};
constexpr Names<2> kCollapse{"view-restore-symbolic"sv, "view-restore"sv};
constexpr Names<2> kCopy{"edit-copy-symbolic"sv, "edit-copy"sv};
constexpr Names<2> kCompare{"view-dual-symbolic"sv, "view-dual"sv};
constexpr Names<2> kStack{"view-paged-symbolic"sv, "view-paged"sv};
// The themes have no filled stack: the application draws it.
constexpr Names<1> kStackFilled{"@rectangle.stack.fill"sv};
constexpr Names<1> kFilter{"@funnel"sv};
constexpr Names<2> kVolumeHigh{"audio-volume-high-symbolic"sv, "audio-volume-high"sv};
constexpr Names<2> kVolumeMedium{"audio-volume-medium-symbolic"sv, "audio-volume-medium"sv};
constexpr Names<2> kMuted{"audio-volume-muted-symbolic"sv, "audio-volume-muted"sv};
constexpr Names<2> kVideo{"camera-video-symbolic"sv, "video-x-generic"sv};
constexpr Names<1> kCircle{"@circle"sv};
constexpr Names<1> kSquare{"@square"sv};
constexpr Names<1> kDiamond{"@diamond"sv};
constexpr Names<1> kTriangle{"@triangle"sv};
constexpr Names<1> kHexagon{"@hexagon"sv};

const std::array kTable{
    SymbolIconEntry{"xmark", kXmark},
    SymbolIconEntry{"xmark.circle.fill", kClear},
    SymbolIconEntry{"xmark.octagon.fill", kError},
    SymbolIconEntry{"xmark.octagon", kErrorOutline},
    SymbolIconEntry{"exclamationmark.triangle", kWarning},
    SymbolIconEntry{"exclamationmark.triangle.fill", kWarning},
    SymbolIconEntry{"info.circle", kInfo},
    SymbolIconEntry{"checkmark", kCheck},
    SymbolIconEntry{"checkmark.circle", kCheckCircle},
    SymbolIconEntry{"checkmark.circle.fill", kCheckCircleFilled},
    SymbolIconEntry{"checkmark.seal.fill", kSeal},
    SymbolIconEntry{"checkmark.shield.fill", kShield},
    SymbolIconEntry{"ellipsis", kMore},
    SymbolIconEntry{"ellipsis.circle", kMore},
    SymbolIconEntry{"plus", kPlus},
    SymbolIconEntry{"minus", kMinus},
    SymbolIconEntry{"photo", kPhoto},
    SymbolIconEntry{"photo.fill", kPhoto},
    SymbolIconEntry{"photo.on.rectangle.angled", kPhoto},
    SymbolIconEntry{"photo.badge.plus", kPhotoAdd},
    SymbolIconEntry{"photo.badge.arrow.down", kPhotoAdd},
    SymbolIconEntry{"folder", kFolder},
    SymbolIconEntry{"folder.badge.plus", kFolderNew},
    SymbolIconEntry{"folder.badge.questionmark", kFolderBroken},
    SymbolIconEntry{"folder.badge.gearshape", kFolderSettings},
    SymbolIconEntry{"waveform", kWaveform},
    SymbolIconEntry{"trash", kTrash},
    SymbolIconEntry{"star", kStar},
    SymbolIconEntry{"star.fill", kStarFilled},
    SymbolIconEntry{"square.grid.2x2", kGrid},
    SymbolIconEntry{"list.bullet", kList},
    SymbolIconEntry{"list.columns", kColumns},
    SymbolIconEntry{"questionmark.square.dashed", kQuestion},
    SymbolIconEntry{"pin.fill", kPin},
    SymbolIconEntry{"lock.fill", kLocked},
    SymbolIconEntry{"lock.open", kUnlocked},
    SymbolIconEntry{"tray.and.arrow.down", kDownload},
    SymbolIconEntry{"arrow.down.circle", kDownload},
    SymbolIconEntry{"tray", kTray},
    SymbolIconEntry{"text.quote", kText},
    SymbolIconEntry{"text.book.closed", kBook},
    SymbolIconEntry{"text.badge.plus", kTextAdd},
    SymbolIconEntry{"text.magnifyingglass", kFind},
    SymbolIconEntry{"magnifyingglass", kFind},
    SymbolIconEntry{"stop.circle", kStop},
    SymbolIconEntry{"square.and.arrow.up", kShare},
    SymbolIconEntry{"square.and.arrow.down", kSave},
    SymbolIconEntry{"sparkles", kSparkles},
    SymbolIconEntry{"slider.horizontal.3", kSliders},
    SymbolIconEntry{"sidebar.right", kSidebarRight},
    SymbolIconEntry{"sidebar.left", kSidebarLeft},
    SymbolIconEntry{"server.rack", kServer},
    SymbolIconEntry{"pencil", kPencil},
    SymbolIconEntry{"pause.fill", kPause},
    SymbolIconEntry{"pause.circle", kPause},
    SymbolIconEntry{"play.fill", kPlay},
    SymbolIconEntry{"eye", kEye},
    SymbolIconEntry{"externaldrive", kDrive},
    SymbolIconEntry{"externaldrive.badge.xmark", kDriveGone},
    SymbolIconEntry{"dice", kDice},
    SymbolIconEntry{"cpu", kCpu},
    SymbolIconEntry{"clock", kClock},
    SymbolIconEntry{"clock.arrow.circlepath", kHistory},
    SymbolIconEntry{"chevron.up.chevron.down", kChevronUpDown},
    SymbolIconEntry{"chevron.up", kChevronUp},
    SymbolIconEntry{"chevron.down", kChevronDown},
    SymbolIconEntry{"chevron.right", kChevronRight},
    SymbolIconEntry{"chevron.left", kChevronLeft},
    SymbolIconEntry{"arrow.up.arrow.down", kSort},
    SymbolIconEntry{"arrow.clockwise", kRefresh},
    SymbolIconEntry{"arrow.up.circle", kUp},
    SymbolIconEntry{"arrow.up.left.and.arrow.down.right", kExpand},
    SymbolIconEntry{"arrow.down.right.and.arrow.up.left", kCollapse},
    SymbolIconEntry{"doc.on.doc", kCopy},
    SymbolIconEntry{"square.on.square", kCompare},
    SymbolIconEntry{"rectangle.stack", kStack},
    SymbolIconEntry{"rectangle.stack.fill", kStackFilled},
    SymbolIconEntry{"line.3.horizontal.decrease.circle", kFilter},
    SymbolIconEntry{"speaker.wave.2.fill", kVolumeHigh},
    SymbolIconEntry{"speaker.wave.1.fill", kVolumeMedium},
    SymbolIconEntry{"speaker.slash.fill", kMuted},
    SymbolIconEntry{"video.fill", kVideo},
    SymbolIconEntry{"circle.fill", kCircle},
    SymbolIconEntry{"square.fill", kSquare},
    SymbolIconEntry{"diamond.fill", kDiamond},
    SymbolIconEntry{"triangle.fill", kTriangle},
    SymbolIconEntry{"hexagon.fill", kHexagon},
};

// Round-capped strokes through each list of points, as one filled outline.
QPainterPath strokeOf(std::initializer_list<std::initializer_list<QPointF>> lines, double width) {
    // Each list becomes a subpath of its own, so the two bars of a cross are not joined by a line
    // between them.
    QPainterPath centre;
    for (const auto& line : lines) {
        bool first = true;
        for (const QPointF& point : line) {
            if (first) centre.moveTo(point);
            else centre.lineTo(point);
            first = false;
        }
    }
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // The simplified outline has no overlapping parts, so the point where two bars cross stays
    // solid, and the result can be cut out of or joined to other shapes.
    return stroker.createStroke(centre).simplified();
}

// The stroke is already an outline to be filled, so the pen is off and the colour comes from the
// painter's brush, which the caller must have set.
void stroked(QPainter& p, std::initializer_list<QPointF> points, double width) {
    p.setPen(Qt::NoPen);
    p.drawPath(strokeOf({points}, width));
}

// The application's own drawings, in a 16 x 16 box like the symbolic icons of the themes.
bool drawOwnSymbol(QPainter& p, std::string_view name) {
    // Painter paths start with the odd-even fill rule: a shape inside another cuts a hole, and a
    // third one inside the hole is filled again. Several symbols below build rings this way.
    QPainterPath path;
    const auto polygon = [&](std::initializer_list<QPointF> points) {
        QPolygonF poly(points);
        path.addPolygon(poly);
        path.closeSubpath();
    };
    if (name == "@waveform") {
        const double heights[] = {4, 8, 12, 6, 10, 5, 3};
        for (int i = 0; i < 7; ++i) {
            const double h = heights[i];
            // Bars 1.5 wide at steps of 2, centred on y = 8. The first starts at 1.25 and the last
            // ends at 1.25 + 12 + 1.5 = 14.75, which leaves equal margins.
            path.addRoundedRect(QRectF(1.25 + i * 2.0, 8 - h / 2, 1.5, h), 0.75, 0.75);
        }
    } else if (name == "@sparkles") {
        // Four tips at distance r with inner corners pulled in to 0.28 r on both axes. For r = 6
        // the inner corners sit 1.68 from the centre lines, which gives the narrow waist.
        const auto star = [&](QPointF c, double r) {
            polygon({c + QPointF(0, -r), c + QPointF(r * 0.28, -r * 0.28), c + QPointF(r, 0),
                     c + QPointF(r * 0.28, r * 0.28), c + QPointF(0, r), c + QPointF(-r * 0.28, r * 0.28),
                     c + QPointF(-r, 0), c + QPointF(-r * 0.28, -r * 0.28)});
        };
        star(QPointF(6.5, 9), 6);
        star(QPointF(12.5, 3.5), 3);
        star(QPointF(13, 12.5), 2.2);
    } else if (name == "@chevron.up.chevron.down") {
        stroked(p, {QPointF(4, 6.5), QPointF(8, 2.5), QPointF(12, 6.5)}, 2.0);
        stroked(p, {QPointF(4, 9.5), QPointF(8, 13.5), QPointF(12, 9.5)}, 2.0);
        // The chevrons paint through stroked() and return here because path is still empty and the
        // shared drawing at the end would add nothing.
        return true;
    } else if (name == "@chevron.right") {
        stroked(p, {QPointF(5.5, 2.5), QPointF(11, 8), QPointF(5.5, 13.5)}, 2.0);
        return true;
    } else if (name == "@chevron.left") {
        stroked(p, {QPointF(10.5, 2.5), QPointF(5, 8), QPointF(10.5, 13.5)}, 2.0);
        return true;
    } else if (name == "@chevron.up") {
        stroked(p, {QPointF(2.5, 10.5), QPointF(8, 5), QPointF(13.5, 10.5)}, 2.0);
        return true;
    } else if (name == "@chevron.down") {
        stroked(p, {QPointF(2.5, 5.5), QPointF(8, 11), QPointF(13.5, 5.5)}, 2.0);
        return true;
    } else if (name == "@info.circle") {
        QPainterPath ring;
        ring.addEllipse(QRectF(1, 1, 14, 14));
        // The smaller ellipse cuts the disc down to a ring 1.6 thick; the dot and bar added next
        // lie within the hole and so are filled.
        ring.addEllipse(QRectF(2.6, 2.6, 10.8, 10.8));
        path = ring;
        path.addEllipse(QPointF(8, 4.9), 1.05, 1.05);
        path.addRoundedRect(QRectF(7.1, 6.9, 1.8, 5.3), 0.9, 0.9);
    } else if (name == "@xmark.circle.fill") {
        path.addEllipse(QRectF(1, 1, 14, 14));
        // The cross is cut out instead of painted, so whatever lies behind the icon shows through
        // it in any colour.
        path = path.subtracted(strokeOf({{QPointF(5.3, 5.3), QPointF(10.7, 10.7)}, {QPointF(10.7, 5.3), QPointF(5.3, 10.7)}},
                                        1.7));
    } else if (name == "@xmark.octagon.fill" || name == "@xmark.octagon") {
        QPolygonF octagon;
        for (int i = 0; i < 8; ++i) {
            // Starting an eighth of pi off the vertical puts two corners beside the top, so the
            // octagon has a flat side there and not a point. Angles run clockwise from the top.
            const double angle = M_PI / 8 + i * M_PI / 4;
            octagon << QPointF(8 + 7.4 * std::sin(angle), 8 - 7.4 * std::cos(angle));
        }
        path.addPolygon(octagon);
        path.closeSubpath();
        const QPainterPath cross =
            strokeOf({{QPointF(5.5, 5.5), QPointF(10.5, 10.5)}, {QPointF(10.5, 5.5), QPointF(5.5, 10.5)}}, 1.7);
        if (name == "@xmark.octagon.fill") {
            path = path.subtracted(cross);
        } else {
            QPainterPathStroker outline;
            outline.setWidth(1.5);
            outline.setJoinStyle(Qt::MiterJoin);
            // The outline replaces the solid octagon and the cross is added to it. The flat sides
            // lie about 6.84 from the centre and half the line adds 0.75, so the shape reaches
            // about 7.59 and stays within the 8 available.
            path = outline.createStroke(path).united(cross);
        }
    } else if (name == "@checkmark.circle" || name == "@checkmark.circle.fill") {
        const QPainterPath check = strokeOf({{QPointF(4.8, 8.3), QPointF(7.1, 10.6), QPointF(11.3, 5.7)}}, 1.7);
        path.addEllipse(QRectF(1, 1, 14, 14));
        if (name == "@checkmark.circle.fill") {
            path = path.subtracted(check);
        } else {
            // This ellipse turns the disc into a ring, and the check mark is then joined into the
            // empty middle.
            path.addEllipse(QRectF(2.6, 2.6, 10.8, 10.8));
            path = path.united(check);
        }
    } else if (name == "@seal.check") {
        // A twelve-pointed seal with a check mark cut out of it.
        QPolygonF seal;
        for (int i = 0; i < 24; ++i) {
            const double angle = i * M_PI / 12;
            // Even steps are tips and odd steps are notches, at 15 degrees apart. The first tip
            // points straight up and reaches y = 0.2.
            const double r = i % 2 == 0 ? 7.8 : 6.6;
            seal << QPointF(8 + r * std::sin(angle), 8 - r * std::cos(angle));
        }
        path.addPolygon(seal);
        path.closeSubpath();
        path = path.subtracted(strokeOf({{QPointF(4.8, 8.2), QPointF(7.1, 10.5), QPointF(11.3, 5.8)}}, 1.7));
    } else if (name == "@sliders") {
        for (int i = 0; i < 3; ++i) {
            const double y = 3.5 + i * 4.5;
            path.addRoundedRect(QRectF(1, y - 0.75, 14, 1.5), 0.75, 0.75);
            // The knobs sit at x = 5, 10.5 and 7.5 on rows y = 3.5, 8 and 12.5, staggered so that
            // the three rows look set to different values.
            const double x = i == 1 ? 10.5 : (i == 0 ? 5 : 7.5);
            path.addEllipse(QPointF(x, y), 2.2, 2.2);
        }
        // Each knob overlaps its bar. Under the odd-even rule the overlap would become a hole; the
        // winding rule fills it.
        path.setFillRule(Qt::WindingFill);
    } else if (name == "@funnel") {
        polygon({QPointF(1.5, 2.5), QPointF(14.5, 2.5), QPointF(9.5, 8.5), QPointF(9.5, 13.5), QPointF(6.5, 12),
                 QPointF(6.5, 8.5)});
    } else if (name == "@rectangle.stack.fill") {
        // A solid card with two shorter cards showing behind it.
        path.addRoundedRect(QRectF(1.5, 6, 13, 8.5), 1.6, 1.6);
        // The strips do not touch: the top one ends at 2.6, this one runs from 3.5 to 5, and the
        // card starts at 6. The gaps are what separates them in a single colour.
        path.addRoundedRect(QRectF(3, 3.5, 10, 1.5), 0.75, 0.75);
        path.addRoundedRect(QRectF(4.5, 1.2, 7, 1.4), 0.7, 0.7);
    } else if (name == "@circle") {
        path.addEllipse(QRectF(2, 2, 12, 12));
    } else if (name == "@square") {
        path.addRoundedRect(QRectF(2.5, 2.5, 11, 11), 2, 2);
    } else if (name == "@diamond") {
        polygon({QPointF(8, 1.5), QPointF(14.5, 8), QPointF(8, 14.5), QPointF(1.5, 8)});
    } else if (name == "@triangle") {
        polygon({QPointF(8, 2), QPointF(14.5, 13.5), QPointF(1.5, 13.5)});
    } else if (name == "@hexagon") {
        QPolygonF hexagon;
        for (int i = 0; i < 6; ++i) {
            // Corners every 60 degrees from the top, so the hexagon stands on a point.
            const double angle = i * M_PI / 3;
            hexagon << QPointF(8 + 6.5 * std::sin(angle), 8 - 6.5 * std::cos(angle));
        }
        path.addPolygon(hexagon);
        path.closeSubpath();
    } else {
        return false;
    }
    p.setPen(Qt::NoPen);
    p.drawPath(path);
    return true;
}

// The stand-in of a symbol that cannot be drawn: a dashed square with a question mark.
void drawStandIn(QPainter& p, const QColor& color) {
    QPen pen(color, 1.2, Qt::DashLine);
    // Dash lengths count in pen widths: with a pen of 1.2 the dashes are 2.4 long and the gaps
    // 1.8.
    pen.setDashPattern({2.0, 1.5});
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2.5, 2.5);
    QPen mark(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(mark);
    // The hook is an open curve, so it relies on the empty brush set above; with a filled brush
    // the question mark would turn into a blob.
    QPainterPath hook;
    hook.moveTo(5.8, 6.2);
    hook.cubicTo(5.8, 3.9, 10.2, 3.9, 10.2, 6.2);
    hook.cubicTo(10.2, 7.8, 8, 7.8, 8, 9.6);
    p.drawPath(hook);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(8, 12), 0.95, 0.95);
}

void logUnresolved(std::string_view symbol, bool known) {
    // Remembers what was reported for the life of the process. The same symbol can be rendered
    // again at another size or colour, or after the pixmap cache dropped it, and the set keeps
    // that from repeating the warning.
    static std::mutex mutex;
    static std::set<std::string, std::less<>> logged;
    {
        // The lock covers the set alone and is released before logging, so a slow log does not
        // hold up other callers.
        std::lock_guard lock(mutex);
        if (!logged.emplace(symbol).second) return;
    }
    // Tells two causes apart: the symbol is in the table but nothing could be drawn for it, or the
    // table does not have it.
    if (known)
        AppLogger::ui().warning("symbol {} has no icon in the icon theme; drawing a stand-in", symbol);
    else
        AppLogger::ui().warning("unknown symbol name {}; drawing a stand-in", symbol);
}

// The theme icon of the first name that the theme has, or a null icon.
QIcon themeIcon(std::span<const std::string_view> names, std::string_view* ownName) {
    // There are three outcomes: an icon with ownName untouched, a null icon with ownName set to an
    // '@' name, or a null icon with ownName untouched when no candidate fits. The caller must pass
    // an empty view to tell the last two apart.
    for (std::string_view name : names) {
        if (name.starts_with('@')) {
            *ownName = name;
            return {};
        }
        const QString qname = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        if (QIcon::hasThemeIcon(qname)) return QIcon::fromTheme(qname);
    }
    return {};
}

// Draws one symbol without any caching. The icon theme must be set up already, which pixmap() sees
// to before calling this.
QPixmap render(std::string_view symbol, int size, const QColor& color, qreal dpr) {
    QPixmap pixmap(QSize(size, size) * dpr);
    // From here on the painter works in logical units: a 16-unit icon at ratio 2 has 32 pixels but
    // is still addressed from 0 to 16.
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    // A pixmap without pixels cannot be painted on, so this returns before a painter is opened.
    if (size <= 0) return pixmap;
    const auto names = SymbolIcons::iconNames(symbol);
    std::string_view own;
    const QIcon icon = names.empty() ? QIcon() : themeIcon(names, &own);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    if (!icon.isNull()) {
        const QPixmap themed = icon.pixmap(QSize(size, size), dpr);
        const QSizeF logical = themed.deviceIndependentSize();
        // A theme may deliver a smaller icon than asked for. It is centred and not stretched: a
        // 16-unit icon in a 24-unit square is placed at 4, 4.
        p.drawPixmap(QPointF((size - logical.width()) / 2, (size - logical.height()) / 2), themed);
        // Symbols are monochrome: keep their coverage, take the colour asked for.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // The fill covers the whole square, but SourceIn leaves transparent pixels transparent, so
        // just the icon's shape takes the colour.
        p.fillRect(QRectF(0, 0, size, size), color);
        return pixmap;
    }
    // Maps the 16 x 16 drawing box to the requested size: at size 24 the factor is 1.5 and the
    // centre (8, 8) lands on (12, 12).
    p.scale(size / 16.0, size / 16.0);
    p.setBrush(color);
    if (!own.empty() && drawOwnSymbol(p, own)) return pixmap;
    logUnresolved(symbol, !names.empty());
    drawStandIn(p, color);
    return pixmap;
}

// Lets a QIcon draw a symbol on demand. It stores a name and a colour and no pixels, so each
// requested size and pixel ratio is rendered sharp through SymbolIcons::pixmap() and its cache.
class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(std::string symbol, QColor color) : symbol_(std::move(symbol)), color_(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // The largest square that fits is used and centred: in a 40 x 24 rectangle the side is 24
        // and the icon starts 8 from the left.
        const int side = std::min(rect.width(), rect.height());
        const QPixmap pm = scaledPixmap(QSize(side, side), mode, state, dpr);
        painter->drawPixmap(QPointF(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0),
                            pm);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        // This call has no target device to ask, so it uses ratio 1; paint() passes the real one.
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        QColor color = color_;
        // Disabled icons keep 40 % of their own alpha, so an already translucent colour fades
        // further. The dimmed colour reaches the cache key, which keeps both versions apart; other
        // modes and the on/off state change nothing.
        if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.4f);
        return SymbolIcons::pixmap(symbol_, std::min(size.width(), size.height()), color, scale);
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        // Reports the square that is really drawn, so a request for 40 x 24 answers 24 x 24.
        const int side = std::min(size.width(), size.height());
        return QSize(side, side);
    }
    // The new engine belongs to the caller, as QIconEngine requires. Any field added to the class
    // must be passed on here, or copied icons lose it.
    QIconEngine* clone() const override { return new SymbolIconEngine(symbol_, color_); }
    QString key() const override { return QStringLiteral("VardelSymbol"); }
    QString iconName() override { return QString::fromStdString(symbol_); }
    bool isNull() override { return false; }

private:
    std::string symbol_;
    QColor color_;
};

}  // namespace

std::span<const SymbolIconEntry> SymbolIcons::table() { return kTable; }

// The span refers to static arrays and stays valid for the whole run. An empty span means an
// unknown symbol; isKnown() and render() rely on this, so a table entry must have at least one
// name.
std::span<const std::string_view> SymbolIcons::iconNames(std::string_view symbol) {
    for (const SymbolIconEntry& entry : kTable)
        if (entry.symbol == symbol) return entry.iconNames;
    return {};
}

bool SymbolIcons::isKnown(std::string_view symbol) { return !iconNames(symbol).empty(); }

void SymbolIcons::ensureIconTheme() {
    // The setup changes settings of QIcon that are global to the process, so it runs once, however
    // many icons are requested.
    static std::once_flag once;
    std::call_once(once, [] {
        // Platforms without a desktop theme (offscreen, minimal) search only the resources: add the
        // freedesktop folders.
        QStringList paths = QIcon::themeSearchPaths();
        const QStringList folders =
            QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                      QStandardPaths::LocateDirectory) +
            QStringList{QDir::homePath() + QStringLiteral("/.icons"), QStringLiteral("/usr/share/icons")};
        // Adds folders that exist and are not listed yet. They go to the end, so the paths the
        // platform supplied are searched first.
        for (const QString& folder : folders)
            if (!paths.contains(folder) && QFileInfo(folder).isDir()) paths << folder;
        QIcon::setThemeSearchPaths(paths);
        if (QIcon::fallbackThemeName().isEmpty()) QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        const QString theme = QIcon::themeName();
        // hicolor is the base theme that others fall back on and usually lacks general action
        // icons, so it is treated like no theme. A theme chosen by the desktop is kept.
        if (theme.isEmpty() || theme == QLatin1String("hicolor")) QIcon::setThemeName(QStringLiteral("Adwaita"));
    });
}

// Tells whether a symbol has a theme icon or an own drawing, without rendering it or logging a
// warning.
bool SymbolIcons::resolves(std::string_view symbol) {
    ensureIconTheme();
    const auto names = iconNames(symbol);
    if (names.empty()) return false;
    std::string_view own;
    if (!themeIcon(names, &own).isNull()) return true;
    // No theme icon was found, so the answer depends on whether the search stopped at an '@' name.
    return !own.empty();
}

QPixmap SymbolIcons::pixmap(std::string_view symbol, int size, const QColor& color, qreal devicePixelRatio) {
    ensureIconTheme();
    // Negative sizes become 0 before the key is built, so they share one entry and render() gets
    // no invalid size.
    size = std::max(size, 0);
    // The key names everything passed to render(): opaque black "plus" at size 16 and ratio 2
    // gives "vardel-symbol:plus:16:ff000000:2". A new parameter that changes the picture must be
    // added here, or callers would get each other's pixmaps.
    const QString key = QStringLiteral("vardel-symbol:%1:%2:%3:%4")
                            .arg(QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())))
                            .arg(size)
                            .arg(color.rgba(), 8, 16, QLatin1Char('0'))
                            .arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;
    cached = render(symbol, size, color, devicePixelRatio);
    QPixmapCache::insert(key, cached);
    return cached;
}

QIcon SymbolIcons::icon(std::string_view symbol, const QColor& color) {
    // The QIcon takes ownership of the engine. The name is copied into a string because the icon
    // may outlive the characters the view refers to.
    return QIcon(new SymbolIconEngine(std::string(symbol), color));
}

void SymbolIcons::paint(QPainter& painter, const QRectF& rect, std::string_view symbol, const QColor& color) {
    // Rounding down gives a whole size that stays within the rectangle and limits how many sizes
    // end up in the cache: 20.7 x 18.4 is drawn at 18.
    const int side = static_cast<int>(std::floor(std::min(rect.width(), rect.height())));
    if (side <= 0) return;
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pm = pixmap(symbol, side, color, dpr);
    // Centres the square on the rectangle's exact middle. In the example above, with the rectangle
    // at the origin, the left edge is 10.35 - 9 = 1.35.
    painter.drawPixmap(QPointF(rect.center().x() - side / 2.0, rect.center().y() - side / 2.0), pm);
}

}  // namespace vardel
