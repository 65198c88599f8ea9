/*
 * Fixes the wording and the sorting of the errors a user can meet when talking to a ComfyUI
 * server. ComfyUIError turns its case and payload into a sentence, with server-supplied text
 * passed through the ServerText rules first. ComfyUIConnectionFailure takes the other path:
 * classify reduces many kinds of exception to a few kinds of failure, and message turns such a
 * kind and the typed host into advice, or into nothing when there is none to give.
 */
#include "comfyui-client/comfyui_connection_failure.h"
#include "comfyui-client/comfyui_error.h"
#include "comfyui-client/platform_errors.h"
#include "comfyui-client/server_text.h"

#include <gtest/gtest.h>

namespace comfyui {
namespace {

TEST(ComfyUIErrorTest, UserTexts) {
    EXPECT_EQ(ComfyUIError::httpError(503).errorDescription(), "ComfyUI returned HTTP 503");
    // Without a target the sentence falls back to "another address"; with one, the address takes
    // that place and the rest stays the same.
    EXPECT_EQ(ComfyUIError::redirected(std::nullopt).errorDescription(),
              "The server redirected to another address, and redirects are not followed. "
              "Enter the server's final address, and turn on TLS if it uses HTTPS.");
    EXPECT_EQ(ComfyUIError::redirected("https://studio:8188/").errorDescription(),
              "The server redirected to https://studio:8188/, and redirects are not followed. "
              "Enter the server's final address, and turn on TLS if it uses HTTPS.");
    EXPECT_EQ(ComfyUIError::promptNotFound("p-1").errorDescription(),
              "ComfyUI no longer has the result of prompt p-1. It was probably restarted.");
    EXPECT_EQ(ComfyUIError::connectionFailed("Not connected").errorDescription(), "Connection failed: Not connected");
    // The server's text stands alone here, with no prefix such as the "Connection failed: " used
    // above.
    EXPECT_EQ(ComfyUIError::executionFailed("CUDA out of memory").errorDescription(), "CUDA out of memory");
    EXPECT_EQ(ComfyUIError::invalidResponse().errorDescription(), "Invalid response from ComfyUI");
    EXPECT_EQ(ComfyUIError::responseTooLarge().errorDescription(), "Response from ComfyUI exceeded maximum allowed size");
    EXPECT_EQ(ComfyUIError::connectionRevoked().errorDescription(), "The connection to ComfyUI was closed");
    EXPECT_EQ(ComfyUIError::historyIncomplete().errorDescription(), "ComfyUI has not finished recording this prompt yet");
    EXPECT_EQ(ComfyUIError::uploadTooLarge().errorDescription(),
              "The image is larger than the app uploads to ComfyUI (64 MB). Choose a smaller image size.");
}

// Cleaning happens when the description is built, not when the error is created, so text() still
// returns the raw payload with its control characters. Code that shows text() directly has to
// clean it itself.
TEST(ComfyUIErrorTest, ServerTextsAreCleanedAndBounded) {
    const auto redirect = ComfyUIError::redirected("http://x/\r\nSet-Cookie: a\x1b[31m");
    EXPECT_EQ(redirect.errorDescription().find('\r'), std::string::npos);
    EXPECT_EQ(redirect.errorDescription().find('\x1b'), std::string::npos);
    EXPECT_EQ(*redirect.text(), "http://x/\r\nSet-Cookie: a\x1b[31m");  // the payload stays as given

    const auto failed = ComfyUIError::executionFailed(std::string(5000, 'e'));
    // The ellipsis comes on top of the limit: 5000 letters are cut to kMaxCharacters, and the mark
    // is added after them.
    EXPECT_EQ(failed.errorDescription(), std::string(ServerText::kMaxCharacters, 'e') + "\u2026");

    // Tab and newline become spaces so words stay apart, while the delete character, the control
    // U+009B and the direction override U+202E vanish. The literals are split because a hex escape
    // takes in every hex digit after it: "\x7fd" would be read as one escape.
    EXPECT_EQ(ServerText::sanitized("a\tb\nc\x7f" "d\xC2\x9B" "e\xE2\x80\xAE" "f"), "a b cdef");
    // A byte that is not valid UTF-8 is replaced by U+FFFD rather than removed, so the result is
    // valid UTF-8 and the damage stays visible.
    EXPECT_EQ(ServerText::sanitized("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
    // A cut never splits a user-perceived character: "e" with a combining acute counts as one.
    EXPECT_EQ(ServerText::sanitized("e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 2), "e\xCC\x81" "e\xCC\x81\u2026");
}

// Codes that mean something answered, but not in the expected form, map to notComfyUI.
// Cancellation and certificate trouble map to other, for which message returns no sentence.
TEST(ComfyUIConnectionFailureTest, Classification) {
    using Code = UrlError::Code;
    struct Case {
        Code code;
        ComfyUIConnectionFailure::Kind kind;
    };
    const Case cases[] = {
        {Code::cannotConnectToHost, ComfyUIConnectionFailure::notRunning},
        {Code::networkConnectionLost, ComfyUIConnectionFailure::notRunning},
        {Code::notConnectedToInternet, ComfyUIConnectionFailure::notRunning},
        {Code::cannotFindHost, ComfyUIConnectionFailure::hostNotFound},
        {Code::dnsLookupFailed, ComfyUIConnectionFailure::hostNotFound},
        {Code::timedOut, ComfyUIConnectionFailure::timedOut},
        {Code::badServerResponse, ComfyUIConnectionFailure::notComfyUI},
        {Code::cannotParseResponse, ComfyUIConnectionFailure::notComfyUI},
        {Code::cannotDecodeRawData, ComfyUIConnectionFailure::notComfyUI},
        {Code::cannotDecodeContentData, ComfyUIConnectionFailure::notComfyUI},
        {Code::cancelled, ComfyUIConnectionFailure::other},
        {Code::serverCertificateUntrusted, ComfyUIConnectionFailure::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComfyUIConnectionFailure::classify(UrlError(c.code, "x")), c.kind) << static_cast<int>(c.code);
    }
    EXPECT_EQ(ComfyUIConnectionFailure::classify(DecodingError("x")), ComfyUIConnectionFailure::notComfyUI);
    // A 404 suggests that another kind of server answered, whereas a 500 can come from a real
    // ComfyUI that has failed, so it must not be reported as notComfyUI.
    EXPECT_EQ(ComfyUIConnectionFailure::classify(ComfyUIError::httpError(404)), ComfyUIConnectionFailure::notComfyUI);
    EXPECT_EQ(ComfyUIConnectionFailure::classify(ComfyUIError::httpError(500)), ComfyUIConnectionFailure::other);
    EXPECT_EQ(ComfyUIConnectionFailure::classify(ComfyUIError::invalidResponse()), ComfyUIConnectionFailure::notComfyUI);
    EXPECT_EQ(ComfyUIConnectionFailure::classify(ComfyUIError::responseTooLarge()), ComfyUIConnectionFailure::notComfyUI);
    EXPECT_EQ(ComfyUIConnectionFailure::classify(ComfyUIError::connectionRevoked()), ComfyUIConnectionFailure::other);
    EXPECT_EQ(ComfyUIConnectionFailure::classify(ComfyUIError::redirected("x")), ComfyUIConnectionFailure::other);
    EXPECT_EQ(ComfyUIConnectionFailure::classify(CancellationError()), ComfyUIConnectionFailure::other);
    // An exception of an unrelated type, passed as an exception_ptr, must end up as other rather
    // than escape from classify.
    EXPECT_EQ(ComfyUIConnectionFailure::classify(std::make_exception_ptr(std::logic_error("x"))),
              ComfyUIConnectionFailure::other);
}

TEST(ComfyUIConnectionFailureTest, Sentences) {
    // Relies on the implicit conversion from a kind; an explicit constructor would break this line
    // but not the parenthesised forms below.
    const ComfyUIConnectionFailure notRunning = ComfyUIConnectionFailure::notRunning;
    EXPECT_EQ(notRunning.message("localhost"), "Couldn't connect. Is ComfyUI running?");
    EXPECT_EQ(notRunning.message("127.0.0.1"), "Couldn't connect. Is ComfyUI running?");
    EXPECT_EQ(notRunning.message("stu dio"), "Couldn't connect. Is ComfyUI running?");
    EXPECT_EQ(notRunning.message(" 192.168.1.9 "),
              "Couldn't connect to 192.168.1.9. Is ComfyUI running? For another computer, start ComfyUI there with "
              "--listen.");
    EXPECT_EQ(ComfyUIConnectionFailure(ComfyUIConnectionFailure::hostNotFound).message("studio.lan"),
              "Couldn't find studio.lan. Check the host name.");
    EXPECT_EQ(ComfyUIConnectionFailure(ComfyUIConnectionFailure::timedOut).message("anything"),
              "No response. Check the host and port, and that the server is reachable from this computer.");
    EXPECT_EQ(ComfyUIConnectionFailure(ComfyUIConnectionFailure::notComfyUI).message("x"),
              "This doesn't look like a ComfyUI server. Check the host and port.");
    // The result is optional, so callers must handle the case where there is no sentence.
    EXPECT_EQ(ComfyUIConnectionFailure(ComfyUIConnectionFailure::other).message("x"), std::nullopt);
}

}  // namespace
}  // namespace comfyui
