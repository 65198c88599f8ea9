/*
 * Checks how the body of a refused prompt becomes the text shown to the user. Most tests go
 * through messageOf, which parses a body and renders it for HTTP status 400, so parsing and
 * wording are checked together; the order of the failed nodes is read from the parsed rejection
 * itself. The bodies include malformed members, because a reply that is only partly understood
 * must still give a usable message.
 */
#include "comfyui-client/comfyui_prompt_rejection.h"

#include <gtest/gtest.h>

namespace comfyui {
namespace {

std::string messageOf(const std::string& body) {
    auto rejection = ComfyUIPromptRejection::parse(body);
    if (!rejection) {
        return "<none>";
    }
    return rejection->userMessage(400);
}

TEST(ComfyUIPromptRejectionTest, UserTexts) {
    struct Case {
        const char* body;
        std::string text;
    };
    // Members of the wrong kind are dropped one by one where possible: message 3 becomes "Invalid
    // input", details 7 vanish, and a blank class_type leaves "Node 4". A single element that is
    // no object, however, discards the node's whole errors list, which then reads "failed
    // validation" as an empty list does. A node whose entry is no object is left out.
    const Case cases[] = {
        {R"({"error": {"message": "M", "details": ""},
             "node_errors": {"10": {"class_type": "CheckpointLoaderSimple",
                                    "errors": [{"message": "X", "details": "D", "extra_info": {"input_name": "ckpt_name"}}]},
                             "9": {"class_type": "SaveImage", "errors": []}}})",
         "ComfyUI rejected the workflow:\n"
         "\u2022 SaveImage (node 9): failed validation\n"
         "\u2022 CheckpointLoaderSimple (node 10), ckpt_name: X: D\n"
         "(HTTP 400: M)"},
        {R"({"error": "  M  "})", "ComfyUI rejected the workflow: M\n(HTTP 400: M)"},
        {R"({"error": {"message": "M", "details": "D"}})", "ComfyUI rejected the workflow: M: D\n(HTTP 400: M)"},
        {R"({"error": {"details": "D"}})", "ComfyUI rejected the workflow: D\n(HTTP 400)"},
        {R"({"error": {}})", "ComfyUI rejected the workflow.\n(HTTP 400)"},
        {R"({"node_errors": {}})", "ComfyUI rejected the workflow.\n(HTTP 400)"},
        {R"({"error": 5, "node_errors": []})", "ComfyUI rejected the workflow.\n(HTTP 400)"},
        {R"({"node_errors": {"4": {"class_type": "   ", "errors": [{"message": 3}, {"message": " Y ", "details": 7}]}}})",
         "ComfyUI rejected the workflow:\n\u2022 Node 4: Invalid input\n\u2022 Node 4: Y\n(HTTP 400)"},
        {R"({"node_errors": {"4": {"errors": [{"message": "Y"}, 5]}, "5": "skipped"}})",
         "ComfyUI rejected the workflow:\n\u2022 Node 4: failed validation\n(HTTP 400)"},
        {R"({"other": 1})", "<none>"},
        {R"([{"error": "M"}])", "<none>"},
        {"<html>500</html>", "<none>"},
        {"", "<none>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf(c.body), c.text) << c.body;
    }
}

// The ellipsis is added only when something was cut: 250 characters become 200 and the mark, while
// exactly 200 stay as they are.
TEST(ComfyUIPromptRejectionTest, DetailsAreCutAt200Characters) {
    const std::string d200(200, 'd');
    const std::string d250(250, 'd');
    EXPECT_EQ(messageOf(R"({"error": {"details": ")" + d250 + "\"}}"),
              "ComfyUI rejected the workflow: " + d200 + "\u2026\n(HTTP 400)");
    EXPECT_EQ(messageOf(R"({"error": {"details": ")" + d200 + "\"}}"),
              "ComfyUI rejected the workflow: " + d200 + "\n(HTTP 400)");
    // Counted in user-perceived characters: 201 "é" written with combining accents are cut to 200.
    std::string accents;
    for (int i = 0; i < 201; ++i) {
        // The letter and its combining accent are two code points in three bytes, so the text has
        // 201 visible characters but 603 bytes. A cut by bytes or code points would end much
        // earlier.
        accents += "e\xCC\x81";
    }
    std::string cut;
    for (int i = 0; i < 200; ++i) {
        cut += "e\xCC\x81";
    }
    EXPECT_EQ(messageOf(R"({"error": {"details": ")" + accents + "\"}}"),
              "ComfyUI rejected the workflow: " + cut + "\u2026\n(HTTP 400)");
}

TEST(ComfyUIPromptRejectionTest, ServerTextsLoseControlCharacters) {
    // The raw literal leaves the escapes to the JSON parser. The escape character disappears,
    // while carriage return and line feed each become a space, hence the two spaces expected.
    const std::string text = messageOf(R"({"error": {"message": "bad\u001b[2J\r\nline"}})");
    EXPECT_EQ(text, "ComfyUI rejected the workflow: bad[2J  line\n(HTTP 400: bad[2J  line)");
}

TEST(ComfyUIPromptRejectionTest, NodeOrder) {
    // Returns the node ids in the order the parser left them. The body must be a valid rejection,
    // since the result is dereferenced unchecked.
    auto idsOf = [](const std::string& body) {
        std::vector<std::string> ids;
        const auto rejection = ComfyUIPromptRejection::parse(body);
        for (const auto& failure : rejection->nodeFailures) {
            ids.push_back(failure.nodeID);
        }
        return ids;
    };
    // Whole numbers compare by value; as text, "10" and "100" would precede "9".
    EXPECT_EQ(idsOf(R"({"node_errors": {"100": {}, "10": {}, "9": {}, "-1": {}}})"),
              (std::vector<std::string>{"-1", "9", "10", "100"}));
    // Ids with a colon are not integers and compare as text, so "5:10" precedes "5:2".
    EXPECT_EQ(idsOf(R"({"node_errors": {"5:2": {}, "5:10": {}, "10:2": {}}})"),
              (std::vector<std::string>{"10:2", "5:10", "5:2"}));
    EXPECT_TRUE(ComfyUIPromptRejection::nodeIDPrecedes("9", "10"));
    EXPECT_TRUE(ComfyUIPromptRejection::nodeIDPrecedes("10", "10:2"));
    // Signs are read as part of the number; as text, "+" would sort before "-".
    EXPECT_TRUE(ComfyUIPromptRejection::nodeIDPrecedes("-3", "+2"));
    // The circular case (2:1, 9, 10) sorts without failing.
    auto circular = ComfyUIPromptRejection::parse(R"({"node_errors": {"2:1": {}, "9": {}, "10": {}}})");
    // By text "10" precedes "2:1" and "2:1" precedes "9", but by value 9 precedes 10. No order
    // satisfies all three, so only the number of nodes kept is checked.
    ASSERT_TRUE(circular);
    EXPECT_EQ(circular->nodeFailures.size(), 3u);
}

}  // namespace
}  // namespace comfyui
