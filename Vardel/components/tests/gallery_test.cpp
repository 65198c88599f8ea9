// Every component built in the light, dark and high-contrast looks and saved as screenshots in the
// build folder ("screenshots/gallery-*-<look>.png") for people to look at.
#include "Vardel/components/appearance.h"
#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/copy_button.h"
#include "Vardel/components/field_edit_badge.h"
#include "Vardel/components/hint_icon.h"
#include "Vardel/components/icon_segmented_switch.h"
#include "Vardel/components/media_caption_bar.h"
#include "Vardel/components/overlay_action_bar.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/pickers.h"
#include "Vardel/components/popover.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/components/row_button.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/status_toast.h"
#include "Vardel/components/steppers.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/components/video_surface.h"
#include "Vardel/support/testing/qt_printers.h"

#include "Vardel/support/testing/component_test_support.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QAbstractItemView>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using component_test::saveScreenshot;
using component_test::ScopedAppearance;

// Layouts without margins inside the pages.
QVBoxLayout* bareColumn(QWidget* owner) {
    // Passing the owner installs the layout on it, and the owner then deletes it. A widget takes
    // one layout only, so the owner must not have one yet.
    auto* layout = new QVBoxLayout(owner);
    // Otherwise the style's default margins would add up at every level of nesting.
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}
// The horizontal counterpart of bareColumn(), with the same condition on its owner.
QHBoxLayout* bareRow(QWidget* owner) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// A page of the gallery: a window-coloured widget with a title per section.
class GalleryPage : public QWidget {
public:
    GalleryPage() {
        // Paints the page in its palette's Window colour, which shoot() looks for near the top
        // left corner.
        setAutoFillBackground(true);
        grid_ = new QGridLayout(this);
        // The margins also keep pixel (2, 2) free of content: the first section starts at x = 20,
        // y = 16.
        grid_->setContentsMargins(20, 16, 20, 16);
        grid_->setHorizontalSpacing(24);
        grid_->setVerticalSpacing(14);
    }
    // Stacks the caption over the widget in a box of its own and places that box in the grid. The
    // layouts reparent everything to the page, so the page functions can create widgets with new
    // and never delete them: they go with the page.
    void add(const QString& caption, QWidget* widget, int row, int column, int columnSpan = 1) {
        auto* box = new QWidget;
        auto* v = bareColumn(box);
        v->setSpacing(6);
        auto* label = new QLabel(caption);
        QFont f = label->font();
        // Relative to the current font, so that captions stay smaller than the components whatever
        // the platform's font size is.
        f.setPointSizeF(f.pointSizeF() * 0.8);
        label->setFont(f);
        // A disabled label is drawn in the palette's disabled text colour, which sets the caption
        // back from the component below it.
        label->setEnabled(false);
        v->addWidget(label);
        v->addWidget(widget);
        // Sections in a row can differ in height; the short ones stay at the top of their cell
        // instead of being centred or stretched.
        grid_->addWidget(box, row, column, 1, columnSpan, Qt::AlignTop);
    }

private:
    // Owned by the page as its layout; this is only a shortcut for add().
    QGridLayout* grid_;
};

// The caller owns the returned page. It is built anew for each look, so that no widget carries
// colours over from the look before.
QWidget* inputsPage() {
    auto* page = new GalleryPage;
    auto* field = new TextField("Model", "flux2-klein-4b");
    field->setEditMark(FieldEditMark{QString("zimage-turbo"), [] {}});
    page->add("Text field with edit mark", field, 0, 0);
    auto* error = new TextField("Sampler", "euler_a");
    error->setErrorMessage(QString("This sampler is not known to the server."));
    page->add("Text field with error", error, 1, 0);
    auto* placeholder = new TextField("Negative Prompt", QString());
    placeholder->setPlaceholder(QString("Nothing to avoid"));
    page->add("Empty field with placeholder", placeholder, 2, 0);
    // The C locale fixes the decimal separator, so the picture does not change with the machine's
    // language settings.
    auto* number = new FormattedTextField("CFG Scale", 7.5, std::make_shared<DecimalFormatter>(2, QLocale::c()));
    number->label()->setInfo(QString("How closely the picture follows the prompt."));
    page->add("Formatted field with info", number, 3, 0);
    auto* readOnly = new ReadOnlyField("File Name", "render-2026-12-17-0042.png");
    // The action only has to report success; nothing is copied while the page is being
    // photographed.
    readOnly->setCopyAction([] { return true; });
    page->add("Read-only row with copy button", readOnly, 4, 0);
    auto* stepperField = new StepperField("Steps", "28", QString("Default"), std::nullopt);
    page->add("Stepper field", stepperField, 5, 0);

    auto* editor = new TextEditor("Prompt", "A lighthouse on a cliff at dusk, waves breaking below, volumetric light, "
                                            "35 mm photograph, high detail");
    editor->setCopyAction([] { return true; }, AppShortcut{Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier});
    editor->setEditMark(FieldEditMark{QString("A lighthouse"), [] {}});
    page->add("Editor with copy button", editor, 0, 1, 1);
    auto* emptyEditor = new TextEditor("Negative Prompt", QString());
    emptyEditor->setPlaceholder(QString("Things to keep out of the picture"));
    // The action is set although there is no text, since the section shows that an empty editor
    // hides its copy button.
    emptyEditor->setCopyAction([] { return true; });
    page->add("Empty editor (copy button hidden)", emptyEditor, 1, 1, 1);
    // 4 lies between the limits 1 and 8, so both buttons are enabled here. The limits themselves
    // are shown on the choices page.
    auto* bar = new BarStepper("Images", 4, 1, 8, std::nullopt, 28);
    page->add("Bar stepper", bar, 2, 1);
    // Each option pairs a title with a value, and the selection is given as a value: "fk" selects
    // FLUX.2 klein 4B.
    std::vector<PickerOption> models{{"Z-Image Turbo", "zt"}, {"Z-Image Base", "zb"}, {"FLUX.2 klein 4B", "fk"}};
    page->add("Pop-up picker with action", new FillingPopUpPicker("Model", models, QString("fk"),
                                                                    PickerAction{"Import Model…", [] {}}),
              3, 1);
    page->add("Segmented picker",
              new FillingSegmentedPicker("Seed", {{"Random", 0}, {"Fixed", 1}, {"Increment", 2}}, 1), 4, 1);
    auto* switches = new QWidget;
    auto* row = bareRow(switches);
    // One list serves both switches: the first shows it as symbols, the second as titles, each
    // with another option selected.
    std::vector<SwitchOption> layouts{{"Grid", "square.grid.2x2", 0}, {"List", "list.bullet", 1}};
    row->addWidget(new IconSegmentedSwitch("Layout", layouts, 0, false));
    row->addWidget(new IconSegmentedSwitch("Layout", layouts, 1, true));
    // Takes up the spare width, so the switches keep their own size at the left.
    row->addStretch(1);
    page->add("Icon switches (symbols, titles)", switches, 5, 1);
    auto* hints = new QWidget;
    auto* hintRow = bareRow(hints);
    hintRow->addWidget(new HintIcon("Info", HintIcon::Kind::info));
    hintRow->addWidget(new HintIcon("Warning", HintIcon::Kind::warning));
    hintRow->addWidget(new HintIcon("Error", HintIcon::Kind::error));
    hintRow->addWidget(new FieldEditBadge("Seed", FieldEditMark{QString("1234"), [] {}}));
    hintRow->addStretch(1);
    page->add("Hint icons and edit badge", hints, 6, 0);
    page->resize(820, 760);
    return page;
}

// Left, a whole panel put together from its parts; right, the small pieces one by one. As with
// inputsPage(), the caller owns the result.
QWidget* panelsPage() {
    auto* page = new GalleryPage;
    auto* panel = new QWidget;
    auto* column = bareColumn(panel);
    // Header and card touch; any gap between them has to come from the parts themselves.
    column->setSpacing(0);
    auto* header = new PanelHeader("Duplicates", 12, PanelBadgeTint::attention);
    header->setBadgeAction([] {}, QString("Show duplicate groups"));
    auto* more = new QLabel("⋯");
    header->addTrailing(more);
    column->addWidget(header);
    auto* scroll = new PanelScrollContent;
    for (int i = 0; i < 3; ++i) {
        auto* section = new CollapsibleSection(QString("Group %1").arg(i + 1), i == 0,
                                               new QLabel("two files with the same contents"));
        // Only the second section gets a count: i = 1 gives 3, the others give 0. This shows both
        // cases in one column.
        section->setCount(i == 1 ? 3 : 0);
        section->setSummary(QString("cat.png, cat copy.png"));
        scroll->addRow(section);
    }
    // Sixty capital Ws need far more than the 320 pixels of the panel, which puts the column's
    // handling of an overlong row in the picture.
    scroll->addRow(new QLabel(QString("A row far wider than the panel: ") + QString(60, QLatin1Char('W'))));
    auto* footer = new QWidget;
    auto* buttons = bareRow(footer);
    buttons->addWidget(new RowButton("Discard", RowButton::Style::secondary, 32));
    buttons->addWidget(new RowButton("Apply", RowButton::Style::prominent, 32));
    // The stretch factor gives the card all the height that the header leaves of the panel's 420
    // pixels.
    column->addWidget(new PanelCard(scroll, footer), 1);
    panel->setFixedSize(320, 420);
    page->add("Panel: header, card, scrolling column, footer", panel, 0, 0, 1);

    auto* badges = new QWidget;
    auto* badgeRow = bareRow(badges);
    // The counts have one, one, two and four digits, so the badges show different widths as well
    // as every tint listed here.
    const std::pair<int, PanelBadgeTint> tints[] = {{3, PanelBadgeTint::active},
                                                    {9, PanelBadgeTint::neutral},
                                                    {42, PanelBadgeTint::attention},
                                                    {1250, PanelBadgeTint::failure}};
    for (const auto& [count, tint] : tints) badgeRow->addWidget(new PanelCountBadge(count, tint));
    badgeRow->addStretch(1);
    auto* right = new QWidget;
    auto* rightColumn = bareColumn(right);
    rightColumn->setSpacing(10);
    rightColumn->addWidget(badges);
    rightColumn->addWidget(new RowButton("Move 3 Duplicates to Trash", RowButton::Style::destructive, 32));
    auto* compactRow = new QWidget;
    auto* compactLayout = bareRow(compactRow);
    // The name takes the spare width, while the compact button keeps its own at the right end.
    compactLayout->addWidget(new QLabel("cat copy 2.png"), 1);
    compactLayout->addWidget(new RowButton("Trash", RowButton::Style::compactDestructive, 22));
    rightColumn->addWidget(compactRow);
    auto* disabled = new RowButton("Generate", RowButton::Style::prominent, 32);
    disabled->setEnabled(false);
    rightColumn->addWidget(disabled);
    auto* input = new QLineEdit("cat");
    auto* clearRow = new QWidget;
    auto* clearLayout = bareRow(clearRow);
    clearLayout->addWidget(input);
    // The button is handed the field it belongs to. Both end up under the same row, so they are
    // deleted together.
    clearLayout->addWidget(new ClearInputButton(input, "Clear tag"));
    rightColumn->addWidget(clearRow);
    rightColumn->addStretch(1);
    // Regular row buttons expand to the width on offer, so the column has to set a limit.
    right->setFixedWidth(340);
    page->add("Badges, row buttons (disabled last), clear button", right, 0, 1);
    page->resize(760, 500);
    return page;
}

// A picture for the overlays to float on.
QPixmap scenery(QSize size) {
    // A QImage made from a size and a format starts with undefined pixels, so the fill below must
    // cover all of it before anything else is drawn.
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    // Runs straight down the whole height, so the stops scale with the picture: at a height of 240
    // the one at 0.6 lies at y = 144.
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor(70, 120, 190));
    sky.setColorAt(0.6, QColor(240, 180, 120));
    sky.setColorAt(1, QColor(60, 80, 60));
    p.fillRect(image.rect(), sky);
    p.setBrush(QColor(250, 240, 220));
    p.setPen(Qt::NoPen);
    // Placed relative to the size but with a fixed radius of 30. In a picture of 420 x 240 the
    // centre is at (294, 84).
    p.drawEllipse(QPointF(size.width() * 0.7, size.height() * 0.35), 30, 30);
    return QPixmap::fromImage(image);
}

class PictureBackdrop : public QWidget {
public:
    // The picture is drawn once, at exactly the size the widget is fixed to, so paintEvent() only
    // copies it and never scales it to fit.
    explicit PictureBackdrop(QSize size) : picture_(scenery(size)) { setFixedSize(size); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Has to come first: everything after it is painted over the picture, and the glass needs
        // something behind it.
        p.drawPixmap(0, 0, picture_);
        MediaCaptionBar glass{"a-very-long-file-name-of-a-render-0042-final-final.png", "photo", QColor(Qt::white),
                              MediaCaptionBar::Style::glassFillingWidth, true, QSizeF(), {}};
        // In the 240 pixel high backdrop this is y = 196 to 232, with 8 pixels left free below and
        // at both sides.
        glass.paint(p, QRectF(8, height() - 44, width() - 16, 36), palette(), false);
        MediaCaptionBar fitted{"cat.png", "photo", QColor(Qt::white), MediaCaptionBar::Style::glass, false, QSizeF(), {}};
        fitted.paint(p, QRectF(8, 8, width() - 16, 36), palette(), false);
        MediaCaptionBar opaque{"reduced transparency", "photo", QColor(Qt::white), MediaCaptionBar::Style::glass, true,
                               QSizeF(), {}};
        // The last argument is true here and false for the two bars above; it selects the look
        // with reduced transparency, which the bar names in its own text.
        opaque.paint(p, QRectF(8, 52, width() - 16, 36), palette(), true);
        // A glass badge (the upscaled-file badge) and a row thumbnail with its selection outline.
        const QRectF badge(width() - 58, 12, 46, 22);
        paintGlassBackground(p, capsulePath(badge), palette(), false);
        // Taken from the palette, so the badge's text follows the look that is being photographed.
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(badge, Qt::AlignCenter, QStringLiteral("4×"));
        const QRectF thumb(width() - 70, 60, 56, 56);
        // The source square must lie inside the picture: it reaches from (200, 40) to (320, 160)
        // in 420 x 240, and holds most of the sun. It is scaled down from 120 to 56 pixels.
        p.drawPixmap(thumb.toRect(), picture_, QRect(200, 40, 120, 120));
        // Drawn after the thumbnail so that the picture cannot cover the outline.
        paintSelectionOutline(p, thumb, true, palette());
    }

private:
    QPixmap picture_;
};

QWidget* feedbackPage() {
    auto* page = new GalleryPage;
    auto* backdrop = new PictureBackdrop(QSize(420, 240));
    auto* overlay = new QVBoxLayout(backdrop);
    // Keeps the action bars clear of the painted captions. The upper two end at y = 88 and the
    // lower one starts at 240 - 44 = 196, while the layout uses y = 96 to 184. Whoever moves a
    // caption in PictureBackdrop has to adapt these margins.
    overlay->setContentsMargins(12, 96, 12, 56);
    // Both action bars use this one menu. Its parent is the backdrop, so it is deleted with the
    // page.
    auto* menu = new QMenu(backdrop);
    menu->addAction("Show in File Manager");
    overlay->addWidget(new OverlayActionBar(
                           "Image actions",
                           {{"Use as Starting Image", "photo.badge.plus", "Start a new generation from this image", [] {}},
                            {"Upscale", "arrow.up.left.and.arrow.down.right", "Make a larger copy", [] {}}},
                           menu),
                       0, Qt::AlignHCenter);
    auto* compact = new OverlayActionBar(
        "Image actions",
        {{"Use as Starting Image", "photo.badge.plus", "", [] {}}, {"Upscale", "arrow.up.left.and.arrow.down.right", "", [] {}}},
        menu);
    // Narrower than the bar's full width, which makes it drop its titles and show symbols only.
    compact->setFixedWidth(150);
    overlay->addWidget(compact, 0, Qt::AlignHCenter);
    page->add("Glass captions and overlay action bars (full, compact)", backdrop, 0, 0);

    auto* toasts = new QWidget;
    auto* toastColumn = bareColumn(toasts);
    // Nobody presses a button on this page, so the toasts here do without callbacks.
    toastColumn->addWidget(new StatusToastView(StatusToast::moved(3, "Renders"), {}, {}, {}), 0, Qt::AlignLeft);
    toastColumn->addWidget(new StatusToastView(StatusToast("Upscaled", false, QString("lighthouse-4x.png"), true,
                                                           StatusToast::ShownFile{"/p/lighthouse-4x.png", "lighthouse-4x.png"}),
                                               {}, {}, {}),
                           0, Qt::AlignLeft);
    auto* narrow = new StatusToastView(
        StatusToast("None of the selected items is a still image, so there is nothing to upscale.", false, std::nullopt,
                    false, std::nullopt),
        {}, {}, {});
    // Less than the long message needs, so the toast has to cut it in the middle.
    narrow->setMaximumWidth(380);
    toastColumn->addWidget(narrow, 0, Qt::AlignLeft);
    page->add("Status toasts (undo; show with success; a long message cut in the middle)", toasts, 1, 0);

    // The trailing underscore is needed because inline is a keyword.
    auto* inline_ = new QWidget;
    auto* inlineColumn = bareColumn(inline_);
    MediaCaptionBar row{"folder with a rather long name of renders", "folder", systemColors(Appearance::light).accent,
                        MediaCaptionBar::Style::inlineRow, true, QSizeF(34, 12),
                        [](QPainter& p, const QRectF& r) {
                            // Fills the 34 x 12 area given to the caption above: three stars of 12
                            // pixels at steps of 11 start at 0, 11 and 22, and the last one ends
                            // at 22 + 12 = 34. Another number or size of stars needs another area.
                            for (int i = 0; i < 3; ++i)
                                SymbolIcons::paint(p, QRectF(r.left() + i * 11, r.top(), 12, 12), "star.fill",
                                                   QColor(240, 170, 0));
                        }};
    auto* rowView = new MediaCaptionBarView(row);
    rowView->setFixedWidth(260);
    inlineColumn->addWidget(rowView);
    auto* buttons = new QWidget;
    auto* buttonRow = bareRow(buttons);
    buttonRow->addWidget(new OverlayBarButton("minus", "Zoom Out", "Ctrl+-", 28));
    buttonRow->addWidget(new OverlayBarButton("plus", "Zoom In", "Ctrl+=", 28));
    buttonRow->addWidget(new CopyButton("Prompt", std::nullopt, [] { return true; }));
    buttonRow->addStretch(1);
    inlineColumn->addWidget(buttons);
    page->add("Inline caption row, overlay bar buttons, copy button", inline_, 2, 0);
    page->resize(480, 640);
    return page;
}

// Holds no state of its own. Each test sets the look first, then builds its widgets and lets
// events run, and only then takes the picture.
class GalleryTest : public ::testing::Test {
protected:
    static void pump() {
        // Handling one batch of events can post the next, such as a layout after showing and a
        // repaint after the layout. Several rounds keep a half-finished state out of the picture.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    // Saves a page in a look and checks the look reached it.
    static QImage shoot(QWidget& page, const QString& name, Appearance a) {
        // Shown and pumped before the picture is taken, so that the layout is done.
        page.show();
        pump();
        const QImage image = saveScreenshot(page, name, a);
        EXPECT_FALSE(image.isNull());
        // This pixel lies in the page's margin, where nothing but the background is drawn. It
        // differs from the expected colour if the page was built or painted in another look.
        EXPECT_EQ(image.pixelColor(2, 2), appPalette(a).color(QPalette::Window)) << name.toStdString();
        return image;
    }
};

TEST_F(GalleryTest, InputsPanelsAndFeedbackInEveryLook) {
    // Only the input pages are kept, for the comparison after the loop.
    std::map<Appearance, QImage> inputs;
    for (Appearance a : allAppearances()) {
        // Declared before the pages, so the look is in place while they are built and ends only
        // after they are deleted, as locals are destroyed in reverse order.
        ScopedAppearance look(a);
        std::unique_ptr<QWidget> page(inputsPage());
        inputs[a] = shoot(*page, "gallery-inputs", a);
        std::unique_ptr<QWidget> panels(panelsPage());
        shoot(*panels, "gallery-panels", a);
        std::unique_ptr<QWidget> feedback(feedbackPage());
        shoot(*feedback, "gallery-feedback", a);
    }
    // Catches a look that was never applied: the pages would then come out the same and the
    // screenshots would show one look under several names.
    EXPECT_NE(inputs[Appearance::light], inputs[Appearance::dark]);
    EXPECT_NE(inputs[Appearance::light], inputs[Appearance::highContrast]);
}

// A video frame as a player delivers one: BGRA pixels of the scenery.
QVideoFrame sceneryFrame(QSize size) {
    // On a little-endian machine ARGB32 lies in memory as blue, green, red, alpha, which is the
    // byte order of the frame, so whole rows can be copied as they are.
    const QImage picture = scenery(size).toImage().convertToFormat(QImage::Format_ARGB32);
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_BGRA8888));
    // The frame's memory may be accessed only while it is mapped. If that fails, the caller gets
    // an invalid frame.
    if (!frame.map(QVideoFrame::WriteOnly)) return {};
    // Copied row by row because the two strides can differ: 240 pixels are 960 bytes, but a row of
    // the frame may be padded to more. A single copy of the whole block would then slant the
    // picture.
    for (int y = 0; y < size.height(); ++y)
        std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), picture.constScanLine(y),
                    static_cast<std::size_t>(size.width()) * 4);
    // Ends the write access before the frame is handed to a sink that reads it.
    frame.unmap();
    return frame;
}

TEST_F(GalleryTest, PickerMenusSteppersAtTheirLimitsAndVideoInEveryLook) {
    for (Appearance a : allAppearances()) {
        ScopedAppearance look(a);
        auto page = std::make_unique<GalleryPage>();
        auto* low = new BarStepper("Images", 1, 1, 8, std::nullopt, 28);
        page->add("Bar stepper at its lower limit (minus disabled)", low, 0, 0);
        // Lower and upper limit are both 1, so there is no step to take in either direction.
        auto* single = new BarStepper("Batches", 1, 1, 1, std::nullopt, 28);
        page->add("Bar stepper with one value (both disabled)", single, 1, 0);
        auto* disabledPicker = new FillingPopUpPicker("Sampler", {{"Euler", "e"}, {"DPM++ 2M", "d"}}, QString("d"));
        disabledPicker->setEnabled(false);
        page->add("Disabled pop-up picker", disabledPicker, 2, 0);
        // The options have the values 0 and 1, so 7 matches none of them and no segment should
        // look selected.
        auto* lost = new FillingSegmentedPicker("Seed", {{"Random", 0}, {"Fixed", 1}}, 7);
        page->add("Segmented picker, selection not among its options", lost, 3, 0);
        auto* surface = new VideoSurface;
        // The frame has the same height but is only 240 wide, which leaves (320 - 240) / 2 = 40
        // pixels of black at each side.
        surface->setFixedSize(320, 180);
        // A 4:3 frame in a 16:9 surface: pillarboxed, never stretched.
        surface->sink()->setVideoFrame(sceneryFrame(QSize(240, 180)));
        page->add("Video surface with a frame (pillarboxed)", surface, 0, 1, 1);
        auto* empty = new VideoSurface;
        empty->setFixedSize(320, 100);
        empty->sink()->setVideoFrame(QVideoFrame());  // a frame without pixels leaves it black
        page->add("Video surface before its first frame", empty, 2, 1, 1);
        page->resize(720, 420);
        shoot(*page, "gallery-choices", a);
        // Read after shoot(), which has let the events run, so the surface has had the chance to
        // show its frame.
        EXPECT_EQ(surface->framesShown(), 1);
        // The sink was given a frame here too, but one without pixels does not count as shown.
        EXPECT_EQ(empty->framesShown(), 0);
        EXPECT_FALSE(low->decreaseButton()->isEnabled());
        EXPECT_TRUE(low->increaseButton()->isEnabled());
        EXPECT_FALSE(single->decreaseButton()->isEnabled());
        EXPECT_FALSE(single->increaseButton()->isEnabled());

        // The pop-up's menu, open, with its trailing action.
        QWidget host;
        host.setAutoFillBackground(true);
        auto* picker = new FillingPopUpPicker(
            "Model", {{"Z-Image Turbo", "zt"}, {"Z-Image Base", "zb"}, {"FLUX.2 klein 4B", "fk"}}, QString("zb"),
            PickerAction{"Import Model…", [] {}}, &host);
        // The host has no layout, so the picker is placed by hand, as high as it asks to be.
        picker->setGeometry(10, 10, 260, picker->sizeHint().height());
        host.resize(280, 60);
        host.move(20, 20);  // on the screen's left, where the menu has the picker's width
        host.show();
        // Gets the host on the screen before the menu opens, since the menu is placed relative to
        // the picker.
        pump();
        picker->showPopup();
        pump();
        // The view is only the list inside the pop-up; its window is the whole menu with the
        // trailing action.
        QWidget* popup = picker->view()->window();
        // Ends the test here if the menu did not open, as a picture of a hidden window would prove
        // nothing.
        ASSERT_TRUE(popup->isVisible());
        const QImage menuShot = saveScreenshot(*popup, "gallery-picker-menu", a);
        // The menu may be wider than the picker for a long title, but never narrower than its 260
        // pixels.
        EXPECT_GE(menuShot.width(), picker->width()) << rawValue(a);
        // Closed before the host goes out of scope, so the next look starts without an open menu.
        picker->hidePopup();
    }
}

TEST_F(GalleryTest, MenusInEveryLook) {
    for (Appearance a : allAppearances()) {
        ScopedAppearance look(a);
        QWidget view;
        view.resize(200, 100);
        view.show();
        ContextMenuArea area(&view, {});
        // The actions have the view as their parent, so they are deleted with it at the end of
        // each round.
        auto* open = new QAction("Open", &view);
        auto* separator = new QAction(&view);
        separator->setSeparator(true);
        auto* reveal = new QAction("Show in File Manager", &view);
        auto* trash = new QAction("Move to Trash", &view);
        QMenu* menu = area.makeMenu({open, separator, reveal, trash});
        // Returns while the menu is still open, which lets the test go on to check and photograph
        // it.
        area.open(menu, QString("item"), view.mapToGlobal(QPoint(10, 10)));
        pump();
        // While the menu is open, the area reports the id of the item it was opened for.
        EXPECT_EQ(area.activeId(), QVariant("item"));
        const QImage shot = saveScreenshot(*menu, "gallery-context-menu", a);
        // The separator can be seen in every look (Fusion's own is invisible on a dark menu).
        const QRect line = menu->actionGeometry(separator);
        // Compares the middle of the separator with a pixel beside the left edge at the same
        // height, where the menu's background shows. A separator painted in the background's
        // colour would make the two equal.
        EXPECT_NE(shot.pixelColor(line.center()), shot.pixelColor(line.left() + 1, line.center().y())) << rawValue(a);
        menu->close();

        // The value has two lines, so the picture also shows what the menu does with a line break.
        FieldEditBadge badge("Prompt", FieldEditMark{QString("a lighthouse on a cliff at dusk\nwaves below"), [] {}});
        QMenu edits;
        badge.fillMenu(edits);
        // popup() returns at once, where exec() would wait for a choice that nobody makes here.
        edits.popup(QPoint(0, 0));
        pump();
        saveScreenshot(edits, "gallery-edit-menu", a);
        edits.close();
    }
}

TEST_F(GalleryTest, HintPopoverInEveryLook) {
    for (Appearance a : allAppearances()) {
        ScopedAppearance look(a);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* icon = new HintIcon("The seed makes a picture repeatable: the same seed with the same settings gives the "
                                  "same picture again.",
                                  HintIcon::Kind::info);
        layout->addWidget(icon);
        window.resize(300, 60);
        window.show();
        QTest::mouseClick(icon, Qt::LeftButton);
        // The popover exists only once the icon was clicked, and every line below uses it.
        ASSERT_NE(icon->popover(), nullptr);
        pump();
        const QImage shot = saveScreenshot(*icon->popover(), "gallery-popover", a);
        // The padding is there on both sides, hence twice.
        EXPECT_EQ(shot.width(), HintIcon::kPopoverWidth + 2 * Popover::kPadding);
        icon->popover()->close();
    }
}

TEST_F(GalleryTest, PreviewWindowAndSymbolsInEveryLook) {
    // Lives outside the loop, so all looks load the same file; the folder is removed when the test
    // ends.
    QTemporaryDir dir;
    const QString file = dir.filePath("lighthouse.png");
    // Without the file, each preview below would wait its full 30 seconds before failing.
    ASSERT_TRUE(scenery(QSize(480, 320)).save(file));
    for (Appearance a : allAppearances()) {
        ScopedAppearance look(a);
        QWidget project;
        // The pointer is not kept: the bridge is found again through the project widget a few
        // lines below. Its callback refers to the file name of the test, which outlives every
        // project.
        new QuickLookBridge(&project, [&] { return std::vector<fs::path>{fs::path(file.toStdString())}; });
        // Declared after the project, so it is destroyed first, while the widget its source
        // belongs to still exists.
        PreviewWindow preview;
        preview.resize(560, 420);
        preview.setSource(QuickLookCoordinator::bridgeFor(&project));
        // The picture is not there as soon as the source is set. This keeps handling events until
        // it is, and goes on at once when it appears; the 30 seconds are only the upper limit.
        ASSERT_TRUE(QTest::qWaitFor([&] { return preview.shown() == PreviewWindow::Shown::image; }, 30000));
        preview.show();
        pump();
        saveScreenshot(preview, "gallery-preview", a);

        // Every symbol of the table in the look's label colour.
        QWidget sheet;
        sheet.setAutoFillBackground(true);
        const auto table = SymbolIcons::table();
        const int columns = 5, cellW = 250, cellH = 30;
        // Rounds the number of rows up: 11 symbols in 5 columns give (11 + 4) / 5 = 3 rows, and 10
        // give 2. Plain division would cut off a last row that is not full.
        sheet.resize(columns * cellW, static_cast<int>((table.size() + columns - 1) / columns) * cellH);
        sheet.show();
        // The empty sheet supplies the background in the look's colours. The symbols are then
        // painted on the image, because a widget may be painted only inside its paint event.
        QImage image = sheet.grab().toImage();
        QPainter p(&image);
        QFont f = p.font();
        f.setPointSizeF(f.pointSizeF() * 0.8);
        p.setFont(f);
        const SystemColors& s = systemColors(a);
        for (std::size_t i = 0; i < table.size(); ++i) {
            // Fills the sheet row by row: entry 7 goes to column 2 of row 1, at x = 500, y = 30.
            const int x = static_cast<int>(i % columns) * cellW, y = static_cast<int>(i / columns) * cellH;
            // 20 pixels in a cell 30 high leave 5 above and 5 below.
            SymbolIcons::paint(p, QRectF(x + 6, y + 5, 20, 20), table[i].symbol, s.label);
            p.setPen(s.secondaryLabel);
            // The name starts 6 pixels after the symbol, at 6 + 20 + 6 = 32, and its 216 pixels
            // end 2 short of the next cell. The text is built from pointer and length, so it does
            // not depend on a closing zero.
            p.drawText(QRect(x + 32, y, cellW - 34, cellH), Qt::AlignVCenter,
                       QString::fromUtf8(table[i].symbol.data(), static_cast<qsizetype>(table[i].symbol.size())));
        }
        // The painter has to let go of the image before it is saved.
        p.end();
        // Saving an image does not create folders. mkpath() adds the missing ones and also
        // succeeds if they exist.
        QDir().mkpath(QStringLiteral(VARDEL_SCREENSHOT_DIR));
        EXPECT_TRUE(image.save(QStringLiteral(VARDEL_SCREENSHOT_DIR "/gallery-symbols-%1.png")
                                   .arg(QString::fromUtf8(rawValue(a).data()))));
    }
}

}  // namespace
}  // namespace vardel
