// The starting-image field with real files: drops (a file, image data without a file, two files,
// and the hostile files its owner refuses), the chooser, the selection row and what shows when.

// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")

#include "Vardel/components/symbol_widgets.h"
#include "Vardel/genfields/views/starting_image_field.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/local/local_starting_image.h"

#include <QDragEnterEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;

// The owner as the generation panel is: each chosen file is loaded; a refusal keeps the previous
// selection and shows the reason.
struct Owner {
    StartingImageField field;
    int removed = 0;
    // Both handlers capture this, so an Owner has to stay where it was built. The field is the
    // context object, so the connections end with it.
    Owner() {
        QObject::connect(&field, &StartingImageField::selectRequested, &field, [this](const fs::path& file) {
            try {
                // Loading throws before setSelection is entered, so a refused file leaves the
                // earlier selection untouched. A successful load also clears the reason shown for
                // an earlier refusal.
                field.setSelection(loadStartingImageSelection(file, file.filename().string()));
                field.setMessage(std::nullopt);
            } catch (const StartingImageError& e) {
                field.setMessage(QString::fromStdString(startingImageFailureText(file.filename().string(), e.description())));
            }
        });
        QObject::connect(&field, &StartingImageField::removeRequested, &field, [this] {
            ++removed;
            field.setSelection(std::nullopt);
        });
    }
};

class StartingImageFieldTest : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return fs::path(dir_.path().toStdString()) / name; }
    // Writes a real PNG of one colour: the black image lends its size, the three values fill the
    // bands, and the cast makes them 8-bit. A libvips failure throws, which ends the test instead
    // of handing back a path without a usable file.
    fs::path picture(const std::string& name, int width, int height) const {
        const fs::path file = path(name);
        vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
            .new_from_image({40, 120, 200})
            .cast(VIPS_FORMAT_UCHAR)
            .pngsave(file.c_str());
        return file;
    }
    // Sends a drag onto the field and drops it; returns whether the drop was accepted.
    static bool drop(StartingImageField& field, QMimeData* data) {
        // The events go straight to the widget, so no real drag runs. They only point to data,
        // which the caller keeps alive past the drop.
        const QPoint at = field.rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&field, &enter);
        // Has to be read between the two events, since the drop ends the hovering and the flag is
        // expected to be false right after it.
        const bool targeted = field.isDropTargeted();
        QDropEvent dropped(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&field, &dropped);
        EXPECT_FALSE(field.isDropTargeted());
        // Both stages must agree. A drag turned away on entering and one turned away on dropping
        // both give false.
        return targeted && dropped.isAccepted();
    }
    // The caller owns the returned object. The URLs keep the order of the paths.
    static QMimeData* files(const std::vector<fs::path>& paths) {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const fs::path& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
        data->setUrls(urls);
        return data;
    }
    // GoogleTest builds a new fixture for each test, so each has a directory of its own, removed
    // when the fixture is destroyed.
    QTemporaryDir dir_;
};

TEST_F(StartingImageFieldTest, ADroppedFileBecomesTheSelection) {
    Owner owner;
    owner.field.resize(320, 120);
    const fs::path file = picture("fox.png", 400, 300);
    std::unique_ptr<QMimeData> data(files({file}));
    // Everything runs inside the drop: the field emits selectRequested, the Owner loads the file
    // and sets the selection, so the results can be checked without running the event loop.
    EXPECT_TRUE(drop(owner.field, data.get()));
    ASSERT_TRUE(owner.field.selection());
    EXPECT_EQ(owner.field.selection()->url, file);
    EXPECT_EQ(owner.field.nameLabel()->text(), "fox.png");
    EXPECT_EQ(owner.field.thumbnailLabel()->accessibleName(), "Starting image fox.png");
    EXPECT_FALSE(owner.field.message());
    owner.field.removeButton()->click();
    EXPECT_EQ(owner.removed, 1);
    EXPECT_FALSE(owner.field.selection());
    EXPECT_TRUE(fs::exists(file));  // removing forgets the image, the file stays
}

TEST_F(StartingImageFieldTest, ImageDataWithoutAFileIsRefusedWithAMessage) {
    Owner owner;
    // The spy separates two kinds of refusal: here the field itself must turn the drop away
    // without asking the Owner. A refusal by the Owner would leave a message too, but with one
    // signal counted.
    QSignalSpy selected(&owner.field, &StartingImageField::selectRequested);
    auto data = std::make_unique<QMimeData>();
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    data->setImageData(image);
    // Image data does mark the field as a target while it hovers, as the Screenshots test checks,
    // so the false comes from the drop.
    EXPECT_FALSE(drop(owner.field, data.get()));
    EXPECT_EQ(selected.count(), 0);
    EXPECT_EQ(owner.field.message(), StartingImageField::refusedDropText());
    // A remote URL has no file either.
    auto remote = std::make_unique<QMimeData>();
    remote->setUrls({QUrl("https://example.org/fox.png")});
    EXPECT_FALSE(drop(owner.field, remote.get()));
    EXPECT_EQ(selected.count(), 0);
    // Plain text is not even taken up while hovering.
    auto text = std::make_unique<QMimeData>();
    text->setText("fox.png");
    // Only the enter event is sent, since drop() would also return false for data accepted while
    // hovering and refused later.
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, text.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&owner.field, &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_FALSE(owner.field.isDropTargeted());
}

TEST_F(StartingImageFieldTest, OfTwoDroppedFilesTheFirstIsTaken) {
    Owner owner;
    QSignalSpy selected(&owner.field, &StartingImageField::selectRequested);
    const fs::path first = picture("first.png", 64, 64), second = picture("second.png", 64, 64);
    std::unique_ptr<QMimeData> data(files({first, second}));
    EXPECT_TRUE(drop(owner.field, data.get()));
    // A second request would let the second file replace the first.
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(owner.field.selection()->name, "first.png");
}

TEST_F(StartingImageFieldTest, HostileFilesAreRefusedAndThePreviousChoiceStays) {
    Owner owner;
    const fs::path good = picture("good.png", 300, 300);
    std::unique_ptr<QMimeData> first(files({good}));
    drop(owner.field, first.get());
    ASSERT_TRUE(owner.field.selection());
    const QUuid chosen = owner.field.selection()->id;

    const fs::path empty = path("empty.png");
    std::ofstream(empty).close();
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const fs::path truncated = path("truncated.png");
    // The first third of a valid PNG: of 900 bytes, 300 are written. It begins like a picture but
    // lacks its end.
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
    // The IHDR of a 100,000 × 100,000 picture, its CRC left wrong: the size alone must refuse it.
    std::string header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x02\0\0\0\0\0\0\0", 33);
    // The header is built with an explicit length of 33 because it contains zero bytes, at the
    // first of which a plain C string would end.
    const fs::path huge = path("huge.png");
    std::ofstream(huge, std::ios::binary) << header << std::string(64, '\0');
    // A directory with a picture's name: the extension fits, but there is no file to read.
    const fs::path folder = path("folder.png");
    fs::create_directory(folder);

    for (const fs::path& file : {empty, truncated, huge, folder}) {
        std::unique_ptr<QMimeData> data(files({file}));
        EXPECT_TRUE(drop(owner.field, data.get())) << file;  // the field takes any file; its owner decides
        ASSERT_TRUE(owner.field.selection()) << file;
        EXPECT_EQ(owner.field.selection()->id, chosen) << file;
        // A message from the previous round may still be set, so the file name at its start is
        // what ties it to this round.
        ASSERT_TRUE(owner.field.message()) << file;
        EXPECT_TRUE(owner.field.message()->startsWith(QString::fromStdString(file.filename().string()) +
                                                      " cannot be used as a starting image. "))
            << owner.field.message()->toStdString();
    }
    owner.field.resize(340, owner.field.sizeHint().height());
    test::saveScreenshots(owner.field, "starting-image-refused", test::fitted(340));
}

TEST_F(StartingImageFieldTest, TheChooserTakesImagesOnlyAndCallsTheOwnerOnce) {
    Owner owner;
    QSignalSpy selected(&owner.field, &StartingImageField::selectRequested);
    owner.field.show();
    owner.field.dropWell()->click();
    // The click has come back with the chooser still open. A chooser that ran its own event loop
    // would hold the test at the click.
    QFileDialog* chooser = owner.field.chooser();
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->labelText(QFileDialog::Accept), "Use as Starting Image");
    EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(chooser->windowModality(), Qt::NonModal);
    EXPECT_TRUE(chooser->nameFilters().join(" ").contains("*.png"));
    chooser->reject();
    QApplication::processEvents();
    EXPECT_EQ(selected.count(), 0);
    // Runs the event loop until the field has let go of the rejected chooser, so the one opened
    // next is known to be new.
    QTRY_VERIFY(!owner.field.chooser());
    owner.field.openChooser();
    ASSERT_TRUE(owner.field.chooser());
    const fs::path file = picture("chosen.png", 50, 40);
    emit owner.field.chooser()->fileSelected(QString::fromStdString(file.string()));
    // Counts both choosers: none from the rejected one, one from this.
    EXPECT_EQ(selected.count(), 1);
    EXPECT_EQ(owner.field.selection()->name, "chosen.png");
    owner.field.chooser()->close();
}

TEST_F(StartingImageFieldTest, ShownWhenOfferedOrWhenAChoiceIsLeftOver) {
    QWidget window;
    auto* field = new StartingImageField(&window);
    // isVisible() is true for a child only while its ancestors are shown too, so the window comes
    // first. It also owns the field and deletes it.
    window.show();
    field->setOffered(false);
    EXPECT_FALSE(field->isVisible());
    // The field shows when it is offered or holds an image: here the image alone is enough, taking
    // it away hides the field, and offering shows it without an image.
    field->setSelection(loadStartingImageSelection(picture("left.png", 30, 30), "left.png"));
    EXPECT_TRUE(field->isVisible());
    field->setSelection(std::nullopt);
    EXPECT_FALSE(field->isVisible());
    field->setOffered(true);
    EXPECT_TRUE(field->isVisible());
}

TEST_F(StartingImageFieldTest, TheSourceButtonNamesTheFileWithoutItsExtension) {
    StartingImageField field;
    QSignalSpy used(&field, &StartingImageField::useSourceRequested);
    field.resize(320, 120);
    // isHidden() tells the button's own state; isVisible() would be false either way, because the
    // field was not shown.
    EXPECT_TRUE(field.useSourceButton()->isHidden());
    const ReusedSettingsSource source{QUuid::createUuid(), "sunset.v2.png", path("sunset.v2.png")};
    field.setSource(source);
    EXPECT_FALSE(field.useSourceButton()->isHidden());
    // Only the last extension goes: sunset.v2.png gives sunset.v2, not sunset. The tooltip keeps
    // the whole name.
    EXPECT_EQ(field.useSourceButton()->text(), "Use sunset.v2");
    EXPECT_EQ(field.useSourceButton()->toolTip(),
              QStringLiteral("Start from sunset.v2.png\u2019s pixels, the image these settings came from. Nothing is "
                             "generated yet."));
    field.useSourceButton()->click();
    ASSERT_EQ(used.count(), 1);
    test::saveScreenshots(field, "starting-image-empty", test::fitted(320));
}

TEST_F(StartingImageFieldTest, ALongNameIsBrokenOntoTwoLinesAndCutInTheMiddle) {
    // Names without spaces, as generators write them, in a field as narrow as the inspector's.
    const struct {
        std::string name;
        // True when the name does not fit on two lines and an ellipsis is expected. This depends
        // on the font, which the test main sets to DejaVu Sans at 10 points; another font or field
        // width could move a name to the other group.
        bool cut;
    } cases[] = {
        {"fox.png", false},
        {"automatic1111_stealth.png", false},
        {"ComfyUI_temp_unclip_2pass_cropped_00001_.png", true},
        {"wd-1-5-beta2-aesthetic-unclip-h-fp32_ComfyUI_00042_upscaled_2x_final_final.png", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartingImageField field;
        field.resize(230, 100);
        field.show();
        field.setSelection(loadStartingImageSelection(picture(c.name, 64, 48), c.name));
        test::settle(field);
        const QLabel& label = *field.nameLabel();
        const QString full = QString::fromStdString(c.name);
        const QStringList lines = label.text().split('\n');
        ASSERT_LE(lines.size(), 2);
        for (const QString& line : lines)
            EXPECT_LE(label.fontMetrics().horizontalAdvance(line), label.contentsRect().width()) << line.toStdString();
        EXPECT_EQ(label.text().contains(QChar(0x2026)), c.cut) << label.text().toStdString();
        if (!c.cut) {
            // Joined again, the lines give the exact name: the break adds no hyphen and drops no
            // character.
            EXPECT_EQ(lines.join(QString()), full);
        }
        // The ends stay readable: the start of the name and its extension.
        EXPECT_TRUE(lines.front().startsWith(full.left(3)));
        EXPECT_TRUE(lines.back().endsWith(".png"));
        EXPECT_EQ(label.toolTip(), full);
        // Room for two lines is kept even for fox.png, which needs one.
        EXPECT_GE(label.height(), 2 * label.fontMetrics().height());
        if (c.name == "automatic1111_stealth.png") {
            EXPECT_EQ(lines.size(), 2);  // too long for one line of this field, whole on two
            test::saveScreenshots(field, "starting-image-long-name", test::fitted(230));
        }
    }
}

TEST_F(StartingImageFieldTest, TheFieldIsAsTallAsWhatItShows) {
    // The empty well is one line high; the chosen image's row holds the 72-point thumbnail. The
    // field takes neither's height for the other (a form would show gaps around the well).
    StartingImageField field;
    field.resize(320, field.sizeHint().height());
    field.show();
    test::settle(field);
    // Kept for the end of the test: the field must come back to this height once the image is
    // gone.
    const int empty = field.sizeHint().height();
    EXPECT_LT(empty, StartingImageField::kThumbnailSide);
    field.setSelection(loadStartingImageSelection(picture("dunes.png", 64, 48), "dunes.png"));
    test::settle(field);
    const int chosen = field.sizeHint().height();
    // With the 72-point thumbnail this asks for at least 80.
    EXPECT_GE(chosen, StartingImageField::kThumbnailSide + 8);
    field.setSelection(std::nullopt);
    test::settle(field);
    EXPECT_EQ(field.sizeHint().height(), empty);
}

TEST_F(StartingImageFieldTest, Screenshots) {
    StartingImageField chosen;
    chosen.setSelection(loadStartingImageSelection(picture("a-rather-long-file-name-of-a-starting-image.png", 640, 400),
                                                   "a-rather-long-file-name-of-a-starting-image.png"));
    test::saveScreenshots(chosen, "starting-image-chosen", test::fitted(320));
    StartingImageSelection bare;
    bare.id = QUuid::createUuid();
    bare.name = "no-thumbnail.png";
    StartingImageField noThumbnail;
    noThumbnail.setSelection(bare);
    test::saveScreenshots(noThumbnail, "starting-image-no-thumbnail", test::fitted(320));
    StartingImageField hovered;
    hovered.resize(320, 80);
    auto data = std::make_unique<QMimeData>();
    data->setImageData(QImage(4, 4, QImage::Format_RGB32));
    // No drop or leave event follows, so the field stays a target while its picture is taken.
    QDragEnterEvent enter(QPoint(10, 30), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&hovered, &enter);
    ASSERT_TRUE(hovered.isDropTargeted());
    // The field itself is not shown yet, so this asks whether the highlight would appear along
    // with it.
    EXPECT_TRUE(hovered.dropHighlight()->isVisibleTo(&hovered));
    test::saveScreenshots(hovered, "starting-image-drop-target", test::fitted(320));
}

}  // namespace
}  // namespace vardel
