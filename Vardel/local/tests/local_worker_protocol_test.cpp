// The worker protocol as bytes: request lines written exactly as lumagen's decoder expects them
// and read back by that decoder, event lines formatted by lumagen's own emitter decoded into
// typed events, and the lines the decoder must drop.

#include "Vardel/local/local_worker_protocol.h"

#include "LocalWorker/worker/event_emitter.h"
#include "LocalWorker/worker/json_value.h"
#include "LocalWorker/worker/local_worker_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vardel {
namespace {

// Pins the exchange with the worker from both ends. Requests built here are encoded by the
// service's types, compared as exact text and then read by lumagen's own parser and decoder;
// events take the opposite way, from lumagen's emitter or from handwritten JSON into the service's
// decoders. plainRequest is the shared starting point that tests alter for options, pins and bad
// values, so a change to it also changes the long expected strings. A message is one line:
// encoders end it with a line feed, and most tests cut that off before decoding, as the decoders
// expect the bare JSON.
LocalWorkerRequest plainRequest() {
    LocalWorkerRequest r;
    r.jobID = "6F1C2D3E-0000-4000-8000-00000000002A";
    r.family = LocalModelFamily::zImageTurbo;
    r.modelDirectory = "/home/u/.local/share/Vardel/LocalModels/models/z-image-turbo-q4";
    r.quantize = 4;
    r.prompt = "a red \"fox\"\nat dusk";
    r.seed = 42;
    r.width = 1024;
    r.height = 768;
    r.steps = 8;
    r.outputPath = "/tmp/a/b.png";
    r.cacheLimitMB = 0;
    r.reuse = true;
    r.preview = true;
    return r;
}

// Reads a line the way the worker does and returns nothing both for text that is no JSON object
// and for a request that lumagen's decoder refuses. The checks on the line feed record a failure
// but do not stop the caller's test.
std::optional<lumagen::LocalWorkerRequest> lumagenReads(const std::string& line) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The view leaves out the last byte, the line feed, which marks the end of the message and is
    // no part of the JSON.
    auto value = lumagen::JSONValue::parse(std::string_view(line).substr(0, line.size() - 1));
    if (!value || !value->isObject()) return std::nullopt;
    return lumagen::LocalWorkerRequest::decode(value->asObject());
}

// The comparison covers every byte, so key order and escaping are fixed as well as values. Unset
// options leave no key behind, while the empty textChunks is still written as {}.
TEST(LocalWorkerProtocol, RequestWithoutOptionsIsWrittenWithFifteenKeysInOrderAndLumagenReadsIt) {
    const std::string line = plainRequest().encodedLine();
    // The line feed inside the prompt must be written as \n, because a raw one would end the
    // message halfway. Slashes are written as \/ throughout.
    EXPECT_EQ(line,
              "{\"version\":2,\"jobID\":\"6F1C2D3E-0000-4000-8000-00000000002A\",\"family\":\"z-image-turbo\","
              "\"modelDirectory\":\"\\/home\\/u\\/.local\\/share\\/Vardel\\/LocalModels\\/models\\/z-image-turbo-q4\","
              "\"quantize\":4,\"prompt\":\"a red \\\"fox\\\"\\nat dusk\",\"seed\":42,\"width\":1024,\"height\":768,"
              "\"steps\":8,\"outputPath\":\"\\/tmp\\/a\\/b.png\",\"cacheLimitMB\":0,\"textChunks\":{},"
              "\"reuse\":true,\"preview\":true}\n");

    auto read = lumagenReads(line);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->jobID, "6F1C2D3E-0000-4000-8000-00000000002A");
    EXPECT_EQ(read->family, lumagen::LocalModelFamily::zImageTurbo);
    EXPECT_EQ(read->modelDirectory, plainRequest().modelDirectory);
    EXPECT_EQ(read->prompt, "a red \"fox\"\nat dusk");
    EXPECT_EQ(read->outputPath, "/tmp/a/b.png");
    EXPECT_EQ(read->seed, 42);
    EXPECT_EQ(read->width, 1024);
    EXPECT_EQ(read->height, 768);
    EXPECT_EQ(read->steps, 8);
    // A key that was left out must arrive as unset, not as 0 or an empty text, so that the worker
    // can tell the two apart.
    EXPECT_FALSE(read->sourceImagePath);
    EXPECT_FALSE(read->imageStrength);
    EXPECT_FALSE(read->guidance);
    EXPECT_FALSE(read->negativePrompt);
    EXPECT_TRUE(read->reuse);
    EXPECT_TRUE(read->preview);

    // The service's own decoder must give back an equal request, so a field lost by either
    // direction shows up here.
    EXPECT_EQ(LocalWorkerRequest::decode(std::string_view(line).substr(0, line.size() - 1)), plainRequest());
}

// The four options stand between textChunks and reuse, in a fixed order, and the keys around them
// stay where they were.
TEST(LocalWorkerProtocol, RequestWithEveryOptionKeepsTheOrderAndLumagenReadsTheValues) {
    auto r = plainRequest();
    r.family = LocalModelFamily::flux2Klein4B;
    // The second value is itself JSON and already holds an escaped slash, so it is escaped once
    // more: its backslash becomes two and its slash becomes \/, which puts three backslashes
    // before the slash on the wire.
    r.textChunks = {{"parameters", "a fox\nSteps: 8"}, {"vardel", "{\"repository\":\"org\\/name\"}"}};
    r.sourceImagePath = "/run/user/1000/Vardel/s.png";
    // 0.6875 is 11/16 and exact in binary, so it is written with these digits and compares equal
    // after reading.
    r.imageStrength = 0.6875;
    r.guidance = 3.5;
    r.negativePrompt = "blur, ünicode";
    const std::string line = r.encodedLine();
    EXPECT_EQ(line,
              "{\"version\":2,\"jobID\":\"6F1C2D3E-0000-4000-8000-00000000002A\",\"family\":\"flux2-klein-4b\","
              "\"modelDirectory\":\"\\/home\\/u\\/.local\\/share\\/Vardel\\/LocalModels\\/models\\/z-image-turbo-q4\","
              "\"quantize\":4,\"prompt\":\"a red \\\"fox\\\"\\nat dusk\",\"seed\":42,\"width\":1024,\"height\":768,"
              "\"steps\":8,\"outputPath\":\"\\/tmp\\/a\\/b.png\",\"cacheLimitMB\":0,"
              "\"textChunks\":{\"parameters\":\"a fox\\nSteps: 8\",\"vardel\":\"{\\\"repository\\\":\\\"org\\\\\\/name\\\"}\"},"
              "\"sourceImagePath\":\"\\/run\\/user\\/1000\\/Vardel\\/s.png\",\"imageStrength\":0.6875,\"guidance\":3.5,"
              "\"negativePrompt\":\"blur, \xC3\xBCnicode\",\"reuse\":true,\"preview\":true}\n");

    auto read = lumagenReads(line);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->family, lumagen::LocalModelFamily::flux2Klein4B);
    EXPECT_EQ(read->textChunks, r.textChunks);
    EXPECT_EQ(read->sourceImagePath, r.sourceImagePath);
    EXPECT_EQ(read->imageStrength, 0.6875);
    EXPECT_EQ(read->guidance, 3.5);
    EXPECT_EQ(read->negativePrompt, r.negativePrompt);
    EXPECT_EQ(LocalWorkerRequest::decode(std::string_view(line).substr(0, line.size() - 1)), r);
}

TEST(LocalWorkerProtocol, PinsGoLastAndLumagenReadsThemWhileItRefusesMalformedOnes) {
    // 64 hexadecimal digits are the length of a SHA-256 digest and 40 the length of a Git commit
    // hash. The letters are arbitrary, but must be lower case to be accepted.
    const std::string sha(64, 'a');
    const std::string revision(40, 'c');
    auto r = plainRequest();
    r.pins.revision = revision;
    r.pins.files = {{"tokenizer/tokenizer.json", {11, sha}}, {"vae/0.safetensors", {4096, std::string(64, 'b')}}};
    const std::string line = r.encodedLine();
    // Only the start of pins is compared, up to the end of the first file's entry; the second file
    // is covered by the count and the round trip below.
    EXPECT_NE(line.find(",\"reuse\":true,\"preview\":true,\"pins\":{\"revision\":\"" + revision +
                        "\",\"files\":{\"tokenizer\\/tokenizer.json\":{\"size\":11,\"sha256\":\"" + sha + "\"},"),
              std::string::npos)
        << line;
    auto read = lumagenReads(line);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->pins.revision, revision);
    // The count has to be right before the entries are looked up, since at throws for a key that
    // is not there.
    ASSERT_EQ(read->pins.files.size(), 2u);
    EXPECT_EQ(read->pins.files.at("tokenizer/tokenizer.json").size, 11);
    EXPECT_EQ(read->pins.files.at("tokenizer/tokenizer.json").sha256, sha);
    EXPECT_EQ(LocalWorkerRequest::decode(std::string_view(line).substr(0, line.size() - 1)), r);

    // lumagen takes no pins it could not check with: each such request is refused as a whole.
    const std::vector<std::pair<std::string, LocalWorkerPins>> refused = {
        {"a digest that is not SHA-256", {revision, {{"a.json", {1, "xyz"}}}}},
        {"an upper-case digest", {revision, {{"a.json", {1, std::string(64, 'A')}}}}},
        {"a negative size", {revision, {{"a.json", {-1, sha}}}}},
        {"a path that climbs out", {revision, {{"../a.json", {1, sha}}}}},
        {"an absolute path", {revision, {{"/etc/passwd", {1, sha}}}}},
        {"a revision that is not a commit", {"main", {{"a.json", {1, sha}}}}},
    };
    // Every entry has one flaw in otherwise valid pins, so a refusal can be traced to the part
    // named. The service encodes them without complaint; the check is made on the worker's side.
    for (const auto& [name, pins] : refused) {
        auto bad = plainRequest();
        bad.pins = pins;
        EXPECT_FALSE(lumagenReads(bad.encodedLine())) << name;
    }
    // Without pins the key is left out, and a request of an older program reads as one without pins.
    EXPECT_EQ(plainRequest().encodedLine().find("pins"), std::string::npos);
    // Leaving pins out is accepted and reads as empty, in contrast to malformed pins, which cost
    // the whole request.
    auto none = lumagenReads(plainRequest().encodedLine());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->pins.empty());
}

// Covers the lines that carry a type key, which the plain generation request does not have. Cancel
// consists of nothing else, and next wraps a complete generation request.
TEST(LocalWorkerProtocol, CommandLinesAreExact) {
    EXPECT_EQ(LocalWorkerCancel{}.encodedLine(), "{\"type\":\"cancel\"}\n");

    const std::string next = LocalWorkerNext{"next", plainRequest()}.encodedLine();
    // The 27 characters run up to the quote that opens the first key of the inner request, which
    // shows that it is nested as an object and not as a quoted string.
    EXPECT_EQ(next.substr(0, 27), "{\"type\":\"next\",\"request\":{\"");
    auto value = lumagen::JSONValue::parse(std::string_view(next).substr(0, next.size() - 1));
    ASSERT_TRUE(value && value->isObject());
    // The result is a pointer and is asserted before use, so a missing key ends the test instead
    // of being dereferenced.
    const lumagen::JSONValue* request = lumagen::member(value->asObject(), "request");
    ASSERT_TRUE(request && request->isObject());
    auto read = lumagen::LocalWorkerRequest::decode(request->asObject());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->jobID, plainRequest().jobID);
    // The extra parentheses around the expected value keep the preprocessor from splitting the
    // macro's arguments at the comma inside the braces.
    EXPECT_EQ(LocalWorkerNext::decode(std::string_view(next).substr(0, next.size() - 1)),
              (LocalWorkerNext{"next", plainRequest()}));

    // Neither version nor family is set here, so the expected line also fixes the defaults of a
    // conversion, version 2 and flux2-klein-9b.
    LocalWorkerConvertRequest convert;
    convert.jobID = "c1";
    convert.sourceDirectory = "/a";
    convert.destinationDirectory = "/b";
    convert.mode = LocalWorkerConvertRequest::Mode::convert;
    EXPECT_EQ(convert.encodedLine(),
              "{\"type\":\"convert\",\"version\":2,\"jobID\":\"c1\",\"family\":\"flux2-klein-9b\","
              "\"sourceDirectory\":\"\\/a\",\"destinationDirectory\":\"\\/b\",\"mode\":\"convert\"}\n");

    // The family, the cache limit of 0 and the empty textChunks come from defaults too. Unlike the
    // conversion, the upscale line writes textChunks even when there are none.
    LocalWorkerUpscaleRequest upscale;
    upscale.jobID = "u1";
    upscale.modelDirectory = "/m";
    upscale.sourceImagePath = "/s.png";
    upscale.scale = 2;
    upscale.softness = 0.25;
    upscale.seed = 7;
    upscale.outputPath = "/o.png";
    EXPECT_EQ(upscale.encodedLine(),
              "{\"type\":\"upscale\",\"version\":2,\"jobID\":\"u1\",\"family\":\"seedvr2-3b\",\"modelDirectory\":\"\\/m\","
              "\"sourceImagePath\":\"\\/s.png\",\"scale\":2,\"softness\":0.25,\"seed\":7,\"outputPath\":\"\\/o.png\","
              "\"cacheLimitMB\":0,\"textChunks\":{}}\n");
}

TEST(LocalWorkerProtocol, NumbersThatAreNotFiniteAndTextThatIsNotUTF8CannotBeEncoded) {
    // JSON has no notation for NaN or infinity, so encoding must throw rather than produce a line
    // that the worker cannot parse.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto r = plainRequest();
        r.imageStrength = bad;
        EXPECT_THROW(r.encodedLine(), LocalWorkerEncodingError);
    }
    auto r = plainRequest();
    // The byte FF occurs nowhere in valid UTF-8. The error has to come from the encoder, before a
    // line exists that could be sent.
    r.prompt = "bad \xFF byte";
    EXPECT_THROW(r.encodedLine(), LocalWorkerEncodingError);
}

// One line as the reader hands it over and the event it must give. An empty expected value means
// that the line is dropped; the name only labels a failure.
struct EventCase {
    const char* name;
    std::string line;
    std::optional<LocalWorkerEvent> expected;
};

// Lets lumagen format the line, so a change of its key names or number format breaks the tests
// here. The default job is the one the decoding loops ask for; another one stands for events of an
// earlier job.
std::string emitted(const char* event, const lumagen::EventFields& fields, const char* job = "J") {
    std::string line = lumagen::EventEmitter::formatLine(job, event, fields);
    line.pop_back();  // the reader hands lines over without their line feed
    return line;
}

TEST(LocalWorkerProtocol, EventsOfLumagensEmitterDecodeWithTheirDefaults) {
    using E = LocalWorkerEvent;
    // A missing or null optional key takes its default, but a value of the wrong kind drops the
    // whole line: loadMS left out gives 0, loadMS as "12" gives no event. Keys without a default,
    // such as total, path and outputPath, must be there. The largest peak, 2^64 − 1, has to
    // survive unchanged, which a detour through a double or a signed number would not allow.
    const std::vector<EventCase> cases = {
        {"started", emitted("started", {{"metal", false}}), E{E::Started{false}}},
        {"loaded", emitted("loaded", {{"loadMS", std::int64_t{1234}}}), E{E::Loaded{1234}}},
        {"progress", emitted("progress", {{"step", std::int64_t{3}}, {"total", std::int64_t{8}}}), E{E::Progress{3, 8}}},
        {"preview", emitted("preview", {{"path", std::string("/s/J.png.preview")}}), E{E::Preview{"/s/J.png.preview"}}},
        {"done",
         emitted("done", {{"outputPath", std::string("/s/J.png")}, {"loadMS", std::int64_t{5}},
                          {"generationMS", std::int64_t{6}}, {"peakFootprint", std::numeric_limits<std::uint64_t>::max()}}),
         E{E::Done{"/s/J.png", 5, 6, std::numeric_limits<std::uint64_t>::max()}}},
        {"cancelled", emitted("cancelled", {}), E{E::Cancelled{}}},
        {"error", emitted("error", {{"message", std::string("Model folder is missing")}}),
         E{E::Error{"Model folder is missing"}}},
        // Defaults for missing keys.
        {"started without metal", R"({"event":"started","jobID":"J","version":2})", E{E::Started{false}}},
        {"loaded without loadMS", R"({"event":"loaded","jobID":"J","version":2})", E{E::Loaded{0}}},
        {"done without timings", R"({"event":"done","jobID":"J","outputPath":"\/o.png","version":2})",
         E{E::Done{"/o.png", 0, 0, 0}}},
        {"error without message", R"({"event":"error","jobID":"J","version":2})", E{E::Error{"Unknown worker error"}}},
        {"null optional counts as missing", R"({"event":"loaded","jobID":"J","loadMS":null,"version":2})",
         E{E::Loaded{0}}},
        {"extra keys ignored", R"({"code":"x","event":"error","jobID":"J","message":"m","version":2,"zzz":[1]})",
         E{E::Error{"m"}}},
        {"error with the out-of-memory code",
         emitted("error", {{"message", std::string("Error: DefaultCPUAllocator: can't allocate memory")},
                           {"code", std::string("out_of_memory")}}),
         E{E::Error{"Error: DefaultCPUAllocator: can't allocate memory", LocalWorkerErrorCode::outOfMemory}}},
        {"code of the wrong kind", R"({"code":12,"event":"error","jobID":"J","message":"m","version":2})",
         std::nullopt},
        // Dropped lines.
        {"progress without total", R"({"event":"progress","jobID":"J","step":1,"version":2})", std::nullopt},
        {"preview without path", R"({"event":"preview","jobID":"J","version":2})", std::nullopt},
        {"done without outputPath", R"({"event":"done","jobID":"J","version":2})", std::nullopt},
        {"loadMS of the wrong kind", R"({"event":"loaded","jobID":"J","loadMS":"12","version":2})", std::nullopt},
        {"negative peak", R"({"event":"done","jobID":"J","outputPath":"o","peakFootprint":-1,"version":2})",
         std::nullopt},
        {"fractional peak", R"({"event":"done","jobID":"J","outputPath":"o","peakFootprint":1.5,"version":2})",
         std::nullopt},
        {"version 1", R"({"event":"started","jobID":"J","version":1})", std::nullopt},
        {"version 3", R"({"event":"started","jobID":"J","version":3})", std::nullopt},
        {"another job", emitted("started", {{"metal", false}}, "previous"), std::nullopt},
        {"missing version", R"({"event":"started","jobID":"J"})", std::nullopt},
        {"unknown event", R"({"event":"validated","jobID":"J","version":2})", std::nullopt},
        {"empty line", "", std::nullopt},
        {"plain text", "OpenBLAS warning: precompiled NUM_THREADS exceeded", std::nullopt},
        {"invalid UTF-8", "{\"event\":\"error\",\"jobID\":\"J\",\"message\":\"\xC3(\",\"version\":2}", std::nullopt},
        {"array", "[1,2]", std::nullopt},
        {"an extra key nested a million levels deep",
         R"({"event":"error","jobID":"J","message":"m","version":2,"zzz":)" + std::string(1'000'000, '[') +
             std::string(1'000'000, ']') + "}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // An extra key is normally ignored, as the case with [1] shows, so the million brackets
        // are dropped for their depth alone. The decoder has to give up on them in good order, as
        // a parser that recursed without a limit would exhaust the stack and end the test program.
        EXPECT_EQ(LocalWorkerEvent::decode(c.line, "J"), c.expected) << c.name;
    }
}

// The code, not the wording, decides on the memory sentence: the same allocator text appears in
// full without its frames when the code is missing, while a bare bad_alloc with the code gets the
// sentence.
TEST(LocalWorkerProtocol, AnErrorIsShownWithoutTheNativeStackAndAMemoryFailureInItsSentence) {
    using Error = LocalWorkerEvent::Error;
    // The block begins with a line feed, so it can be appended to a message and still start on a
    // line of its own.
    const std::string frames =
        "\nframe #0: <unknown function> + 0x4c062 (0x7f7e5eda7062 in /lib/x86_64-linux-gnu/libc10.so)"
        "\nframe #1: c10::alloc_cpu(unsigned long) + 0x5e (0x7f7e5eda1a3e in /lib/x86_64-linux-gnu/libc10.so)\n";
    const std::string allocator = "Error: [enforce fail at alloc_cpu.cpp:75] err == 0. DefaultCPUAllocator: can't "
                                  "allocate memory: you tried to allocate 67108864 bytes. Error code 12 (Cannot "
                                  "allocate memory)";
    const std::string memory(localOutOfMemoryMessage);
    // The text ends where a frame or the "Exception raised from" line begins, and trailing white
    // space goes: "Error: frame #0…" leaves "Error:". If nothing remains, the text for an unknown
    // error is shown. Line breaks inside a plain message stay.
    const std::vector<std::pair<Error, std::string>> cases = {
        {Error{allocator + frames, LocalWorkerErrorCode::outOfMemory}, memory},
        {Error{"bad_alloc: std::bad_alloc", LocalWorkerErrorCode::outOfMemory}, memory},
        // Without the code (an older worker) the text is shown without its frames.
        {Error{allocator + frames}, allocator},
        {Error{"Error: shape '[3]' is invalid for input of size 2\nException raised from infer_size_impl at "
               "../aten/src/ATen/InferSize.h:84 (most recent call first):" + frames},
         "Error: shape '[3]' is invalid for input of size 2"},
        {Error{"Error: frame #0: <unknown function> + 0x1 (0x2 in libc10.so)"}, "Error:"},
        {Error{"vae: missing tensor decoder.conv_in.weight"}, "vae: missing tensor decoder.conv_in.weight"},
        {Error{"Two lines\nof a plain message  \n"}, "Two lines\nof a plain message"},
        {Error{frames}, "Unknown worker error"},
    };
    for (const auto& [error, shown] : cases) EXPECT_EQ(localWorkerErrorText(error), shown) << error.message;
    // The cases above compare against the constant itself, so this line is the one that fixes its
    // wording.
    EXPECT_EQ(memory, "Not enough memory to make this image. Try a smaller image size or close other apps.");
}

TEST(LocalWorkerProtocol, ConversionEventsDecodeWithTheirDefaults) {
    using E = LocalWorkerConvertEvent;
    // validated needs requiredBytes and is dropped without it, while a missing phase becomes an
    // empty text. An error is kept even if its code is unknown or absent: it turns into
    // internalFailure, and a message that was sent is preserved. The generation decoder differs,
    // as it reports an unknown code as an error without one.
    const std::vector<std::pair<std::string, std::optional<E>>> cases = {
        {emitted("validated", {{"variant", std::string("klein9B")}, {"requiredBytes", std::int64_t{99}}}),
         E{E::Validated{"klein9B", 99}}},
        {R"({"event":"validated","jobID":"J","variant":"v","version":2})", std::nullopt},
        {R"({"completedBytes":1,"event":"convertProgress","jobID":"J","totalBytes":2,"version":2})",
         E{E::ConvertProgress{1, 2, ""}}},
        {R"({"completedBytes":1,"event":"convertProgress","jobID":"J","phase":"inspect","totalBytes":2,"version":2})",
         E{E::ConvertProgress{1, 2, "inspect"}}},
        {R"({"event":"done","jobID":"J","outputPath":"\/m","version":2})", E{E::Done{"/m", 0, 0, 0}}},
        {R"({"code":"hash_mismatch","event":"error","jobID":"J","message":"bad","version":2})",
         E{E::Error{LocalWorkerConvertErrorCode::hashMismatch, "bad"}}},
        {R"({"code":"no_such_code","event":"error","jobID":"J","message":"bad","version":2})",
         E{E::Error{LocalWorkerConvertErrorCode::internalFailure, "bad"}}},
        {R"({"event":"error","jobID":"J","version":2})",
         E{E::Error{LocalWorkerConvertErrorCode::internalFailure, "Unknown worker error"}}},
        {R"({"event":"cancelled","jobID":"J","version":2})", E{E::Cancelled{}}},
    };
    // Both decoders take the job they are reading for, here the same J that emitted uses by
    // default.
    for (const auto& [line, expected] : cases) EXPECT_EQ(LocalWorkerConvertEvent::decode(line, "J"), expected) << line;
}

// The raw names are compared letter by letter, so 9B in place of 9b is no family at all rather
// than a near match.
TEST(LocalWorkerProtocol, FamiliesAreReadInTheirExactCase) {
    EXPECT_EQ(localModelFamilyFromRaw("flux2-klein-9b"), LocalModelFamily::flux2Klein9B);
    EXPECT_EQ(localModelFamilyFromRaw("flux2-klein-9B"), std::nullopt);
    EXPECT_TRUE(isFlux2Klein(LocalModelFamily::flux2Klein4B));
    EXPECT_FALSE(isFlux2Klein(LocalModelFamily::zImageBase));
    auto line = plainRequest().encodedLine();
    // The closing quote in the search text singles out the family value, because in the model
    // folder's path the same name is followed by -q4.
    const auto at = line.find("z-image-turbo\"");
    // Seven characters are replaced by seven, so the line remains well-formed JSON and differs
    // only in the case of two letters.
    line.replace(at, 7, "Z-Image");
    EXPECT_EQ(LocalWorkerRequest::decode(line), std::nullopt);
}

}  // namespace
}  // namespace vardel
