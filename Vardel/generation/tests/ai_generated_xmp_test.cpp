// The AI-generated XMP packet: its exact frame, well-formed XML that gives back what went in,
// the characters it drops, and a PNG carrying it in an iTXt chunk as exiv2 reads it back.
#include "Vardel/generation/ai_generated_xmp.h"
#include "Vardel/generation/tests/test_images.h"

#include <exiv2/exiv2.hpp>

#include <QImage>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <map>

namespace vardel {
namespace {

const std::string iptc = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
const std::string xmpBasic = "http://ns.adobe.com/xap/1.0/";

// The simple properties of the packet's description, by namespace and name, read by Qt's parser.
std::map<std::pair<std::string, std::string>, std::string> properties(const std::string& packet, std::string* error) {
    std::map<std::pair<std::string, std::string>, std::string> out;
    QXmlStreamReader xml(QByteArray::fromStdString(packet));
    int depth = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            ++depth;
            if (depth == 4) {
                const auto key = std::make_pair(xml.namespaceUri().toString().toStdString(), xml.name().toString().toStdString());
                out[key] = xml.readElementText().toStdString();
                --depth;
            }
        } else if (xml.isEndElement()) {
            --depth;
        }
    }
    if (xml.hasError()) *error = xml.errorString().toStdString();
    return out;
}

TEST(AIGeneratedXMPTest, ThePacketIsFramedAndHoldsTheFiveProperties) {
    const auto packet = makeAIGeneratedXMP("a <red> fox & \"friends\"\r\n\tat dusk", "Z-Image Turbo", "1.0");
    ASSERT_TRUE(packet.has_value());
    const std::string header = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    EXPECT_EQ(header.size(), 54u);
    EXPECT_TRUE(packet->starts_with(header));
    const std::string trailer = "<?xpacket end=\"r\"?>";
    EXPECT_EQ(trailer.size(), 19u);
    EXPECT_TRUE(packet->ends_with(trailer));

    std::string error;
    const auto props = properties(*packet, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(props.size(), 5u);
    EXPECT_EQ(props.at({iptc, "DigitalSourceType"}),
              "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia");
    EXPECT_EQ(props.at({iptc, "AISystemUsed"}), "Z-Image Turbo");
    EXPECT_EQ(props.at({iptc, "AISystemVersionUsed"}), "1.0");
    EXPECT_EQ(props.at({iptc, "AIPromptInformation"}), "a <red> fox & \"friends\"\r\n\tat dusk");
    EXPECT_EQ(props.at({xmpBasic, "CreatorTool"}), "Vardel");
}

TEST(AIGeneratedXMPTest, DisallowedCharactersAreDroppedAndEmptyValuesLeftOut) {
    struct Case {
        std::string prompt;
        std::optional<std::string> expected;  // none: no prompt property
    };
    const std::vector<Case> cases = {
        {std::string("nul\0here", 8), "nulhere"},
        {"form\ffeed and bell\a", "formfeed and bell"},
        {"not a char \xEF\xBF\xBF or \xEF\xBF\xBE here", "not a char  or  here"},
        {"broken \xC3 utf-8 \xFF", "broken  utf-8 "},
        {"snowman \xE2\x98\x83 and emoji \xF0\x9F\x8C\x85", "snowman \xE2\x98\x83 and emoji \xF0\x9F\x8C\x85"},
        {"", std::nullopt},
        {std::string("\0\x01\x02", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        const auto packet = makeAIGeneratedXMP(c.prompt, "Vardel Local", "2");
        ASSERT_TRUE(packet.has_value());
        std::string error;
        const auto props = properties(*packet, &error);
        EXPECT_EQ(error, "");
        const auto it = props.find({iptc, "AIPromptInformation"});
        if (c.expected) {
            ASSERT_NE(it, props.end());
            EXPECT_EQ(it->second, *c.expected);
        } else {
            EXPECT_EQ(it, props.end());
            EXPECT_EQ(props.size(), 4u);
        }
    }
    EXPECT_EQ(xmlSafeText("tab\tline\ncr\r"), "tab\tline\ncr\r");
    EXPECT_FALSE(makeAIGeneratedXMP("p", std::string("name\0", 5), "1").has_value());
    EXPECT_FALSE(makeAIGeneratedXMP("p", "name", "\xFF").has_value());
    std::string ignored;
    EXPECT_EQ(properties(*makeAIGeneratedXMP("p", "", ""), &ignored).size(), 3u);
}

QByteArray smallPng() { return test::pngBytes(8, 6, QColor(200, 120, 40)); }

TEST(AIGeneratedXMPTest, APngCarryingThePacketReadsBackThroughExiv2) {
    const std::string prompt = "a <quiet> harbour & \"boats\", \xE2\x80\x9Cmist\xE2\x80\x9D";
    const auto packet = makeAIGeneratedXMP(prompt, "Vardel Local", "0.1.0");
    ASSERT_TRUE(packet.has_value());
    const auto png = pngWithInternationalText(smallPng(), xmpChunkKeyword, *packet);
    ASSERT_TRUE(png.has_value());
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(*png, "PNG")) << "the chunk keeps the file a valid PNG";
    EXPECT_EQ(decoded.size(), QSize(8, 6));

    QTemporaryDir dir;
    const std::string path = dir.filePath("marked.png").toStdString();
    std::ofstream(path, std::ios::binary).write(png->constData(), png->size());

    auto image = Exiv2::ImageFactory::open(path);
    ASSERT_TRUE(image.get() != nullptr);
    image->readMetadata();
    Exiv2::XmpData& xmp = image->xmpData();
    auto text = [&](const char* key) {
        const auto it = xmp.findKey(Exiv2::XmpKey(key));
        return it == xmp.end() ? std::string("<missing>") : it->toString();
    };
    EXPECT_EQ(text("Xmp.iptcExt.DigitalSourceType"),
              "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia");
    EXPECT_EQ(text("Xmp.iptcExt.AISystemUsed"), "Vardel Local");
    EXPECT_EQ(text("Xmp.iptcExt.AISystemVersionUsed"), "0.1.0");
    EXPECT_EQ(text("Xmp.iptcExt.AIPromptInformation"), prompt);
    EXPECT_EQ(text("Xmp.xmp.CreatorTool"), "Vardel");
}

TEST(AIGeneratedXMPTest, TheTextChunkIsUncompressedUtf8WithAValidCrcAndRefusesWhatIsNoPng) {
    const QByteArray source = smallPng();
    const auto png = pngWithInternationalText(source, "XML:com.adobe.xmp", "h\xC3\xA9");
    ASSERT_TRUE(png.has_value());
    const auto at = png->indexOf("iTXt");
    ASSERT_GT(at, 0);
    EXPECT_LT(at, png->indexOf("IEND"));
    const QByteArray body = png->mid(at, 4 + 17 + 5 + 3);
    EXPECT_EQ(body, QByteArray("iTXtXML:com.adobe.xmp\0\0\0\0\0h\xC3\xA9", 29));
    const auto length = static_cast<unsigned char>((*png)[at - 1]);
    EXPECT_EQ(length, 25u);
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()));
    const QByteArray stored = png->mid(at + body.size(), 4);
    EXPECT_EQ(stored, QByteArray::fromHex(QByteArray::number(quint32(crc), 16).rightJustified(8, '0')));

    EXPECT_FALSE(pngWithInternationalText("GIF89a", "XML:com.adobe.xmp", "x").has_value());
    EXPECT_FALSE(pngWithInternationalText(source.left(source.size() - 12), "XML:com.adobe.xmp", "x").has_value());
    EXPECT_FALSE(pngWithInternationalText(source, "", "x").has_value());
    EXPECT_FALSE(pngWithInternationalText(source, std::string(80, 'k'), "x").has_value());
    EXPECT_FALSE(pngWithInternationalText(source, " lead", "x").has_value());
    EXPECT_FALSE(pngWithInternationalText(source, "key", "\xFF").has_value());
}

}  // namespace
}  // namespace vardel
