// A folder holding a built-in model's files, imported while the model hub does not answer for the
// model (offline, a refusal, no connection): the files' own safetensors headers tell the catalogue's
// models apart, the model is installed with a note that the hub has not checked it, and the hub's
// listing checks it later. Damaged and foreign headers are refused and nothing is installed.

#include "Vardel/modelstore/hub_pins.h"
#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/modelstore/model_headers.h"
#include "Vardel/support/testing/plenty_of_room.h"
#include "hub_test_server.h"
#include "shared_hub_test.h"
#include "store_test_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::waitFor;
using Kind = LocalModelState::Kind;

const std::string kleinRepository = "org/klein";
const std::string turboRepository = "org/turbo";
const std::string baseRepository = "org/base";
// A 40-digit name for the one revision the test hub serves. The same constant goes to addCommit
// and setMain and is later compared with the revision the store records, so the three must stay
// equal.
const std::string commit = "3333333333333333333333333333333333333333";

// One tensor to be written into a test file. Its byte length is never stored: it is the product of
// shape times the element size of dtype, worked out when the header is built.
struct Tensor {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
};

// Bytes for one element. Any dtype not named here counts as one byte, so a new wider type has to
// be added or the offsets written for it will be too small.
std::int64_t elementBytes(const std::string& dtype)
{
    if (dtype == "U32" || dtype == "F32") return 4;
    if (dtype == "BF16" || dtype == "F16") return 2;
    return 1;
}

// A safetensors file of the tensors, each filled with bytes from seed.
std::string safetensorsFile(const std::vector<Tensor>& tensors, unsigned seed)
{
    // The JSON object sorts its keys, so the header's text lists tensors by name, while
    // data_offsets follow the order of the vector. A 4-bit layer is therefore listed as biases,
    // scales, weight but stored as weight, scales, biases.
    json header = json::object();
    std::int64_t offset = 0;
    for (const auto& t : tensors) {
        // An empty shape leaves one element, and a zero dimension gives no bytes. A U32 weight of
        // {8, 8} takes 8 * 8 * 4 = 256 bytes, so after it the BF16 scales of {8, 1} lie at 256 to
        // 272.
        std::int64_t bytes = elementBytes(t.dtype);
        for (auto n : t.shape) bytes *= n;
        header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    // This entry sits among the tensors but is not one. A reader has to leave it out, which the
    // header test checks by expecting exactly as many tensors as were written.
    header["__metadata__"] = {{"format", "mlx"}};
    std::string text = header.dump();
    std::string out(8, '\0');
    // The format begins with the header's length as eight bytes, lowest byte first: a length of
    // 300 (0x12c) is written as 2c 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
    // The data is exactly as long as the offsets add up to, so the last tensor ends at the last
    // byte of the file. Cutting a single byte is then enough to put that tensor outside the file.
    return out + text + test::randomBytes(static_cast<std::size_t>(offset), seed);
}

// A 4-bit linear layer as mflux stores it.
std::vector<Tensor> fourBit(const std::string& base, std::int64_t out, std::int64_t in)
{
    // Eight 4-bit weights share one 32-bit word, and each group of 64 inputs has one scale and one
    // bias. For out 8 and in 64 the shapes are {8, 8}, {8, 1} and {8, 1}. The divisions drop
    // remainders, so in must be a multiple of 64.
    return {{base + ".weight", "U32", {out, in / 8}},
            {base + ".scales", "BF16", {out, in / 64}},
            {base + ".biases", "BF16", {out, in / 64}}};
}

// Concatenates in the order given, which becomes the order of the tensors' bytes in the file. The
// layer passed last therefore owns the end of the data, and the cut-short case relies on that.
std::vector<Tensor> joined(std::vector<std::vector<Tensor>> parts)
{
    std::vector<Tensor> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string indexFile(const std::vector<std::string>& names)
{
    // Made an object explicitly, because a default json value is null and an empty list of names
    // would then write null where a map belongs.
    json map = json::object();
    for (const auto& n : names) map[n] = "0.safetensors";
    return json{{"metadata", {{"quantization_level", "4"}}}, {"weight_map", map}}.dump();
}

// The two klein sizes share their tensor names and differ only in the width of context_embedder.
// zImage has other tensor names altogether.
enum class Architecture { klein4B, klein9B, zImage };

// The eleven files of the catalogue's layout, with headers of the architecture (tiny tensors).
std::map<std::string, std::string> modelFolder(Architecture architecture, unsigned seed)
{
    // Each weights file gets its own seed, from seed + 1 to seed + 5, so no two files of a folder
    // are filled from the same one. Folders whose seeds are further apart than that differ as
    // well, which lets a test see whose bytes were installed.
    std::map<std::string, std::string> files;
    const auto textEncoder = joined({fourBit("layers.0.self_attn.q_proj", 8, 64), {{"norm.weight", "BF16", {64}}}});
    files["text_encoder/0.safetensors"] = safetensorsFile(textEncoder, seed + 1);
    files["text_encoder/1.safetensors"] = safetensorsFile(fourBit("layers.1.mlp.up_proj", 8, 64), seed + 2);
    files["text_encoder/model.safetensors.index.json"] = indexFile({"norm.weight"});
    std::vector<Tensor> transformer;
    if (architecture == Architecture::zImage) {
        transformer = joined({fourBit("cap_embedder.1", 8, 64), fourBit("t_embedder.linear1", 8, 64),
                              {{"cap_embedder.0.weight", "BF16", {64}}}});
    } else {
        // The width is visible in the header only through the packed shape: 7680 gives a
        // context_embedder weight of {4, 960}, and 12288 gives {4, 1536}. This is the sole
        // difference between the headers of the two klein folders.
        const std::int64_t width = architecture == Architecture::klein4B ? 7680 : 12288;
        transformer = joined({fourBit("double_stream_modulation_img.linear", 8, 64),
                              fourBit("single_stream_modulation.linear", 8, 64), fourBit("context_embedder", 4, width)});
    }
    files["transformer/0.safetensors"] = safetensorsFile(transformer, seed + 3);
    files["transformer/1.safetensors"] = safetensorsFile(fourBit("proj_out", 8, 64), seed + 4);
    files["transformer/model.safetensors.index.json"] = indexFile({"proj_out.weight"});
    // A convolution kept unquantised, with no scales or biases beside it: 8 * 3 * 3 * 4 = 288
    // elements of two bytes, 576 bytes in all.
    files["vae/0.safetensors"] = safetensorsFile({{"decoder.conv_in.weight", "BF16", {8, 3, 3, 4}}}, seed + 5);
    files["vae/model.safetensors.index.json"] = indexFile({"decoder.conv_in.weight"});
    // The seed is put into the text so that this file, too, differs between folders although it
    // holds no tensors.
    files["tokenizer/tokenizer.json"] = "{\"model\":{\"type\":\"BPE\"},\"seed\":" + std::to_string(seed) + "}";
    files["tokenizer/tokenizer_config.json"] = "{}";
    files["tokenizer/chat_template.jinja"] = "{{ messages }}\n";
    return files;
}

// Gives the descriptor an origin in a hub repository but no files and no sizes. Whatever size a
// test reads from the store later has to come from an import or from the hub.
LocalModelDescriptor catalogueModel(const std::string& id, const std::string& name, LocalModelFamily family,
                                    const std::string& repository)
{
    LocalModelDescriptor d;
    d.id = id;
    d.displayName = name;
    d.summary = "A test model";
    d.family = family;
    LocalModelDescriptor::Catalog origin;
    origin.source = {repository, ""};
    d.origin = origin;
    d.license = {"Test licence", "https://example.com/terms", std::nullopt};
    return d;
}

// The order matters, as tests pick entries by index: the first two are one klein and one Z-Image
// model, which headers can tell apart. Adding the third makes a Z-Image folder ambiguous.
std::vector<LocalModelDescriptor> threeModels()
{
    return {catalogueModel("klein", "Klein", LocalModelFamily::flux2Klein4B, kleinRepository),
            catalogueModel("turbo", "Turbo", LocalModelFamily::zImageTurbo, turboRepository),
            catalogueModel("base", "Base", LocalModelFamily::zImageBase, baseRepository)};
}

// A loopback port with nobody listening.
int closedPort()
{
    // The address is bound with port 0, so the system picks a free port, which getsockname then
    // reads back. The socket never listens and is closed before returning, so a connection to the
    // port finds no server.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Each test works in its own temporary folder and talks to the test hub through server_. A test
// sets what the hub answers, builds a store with makeStore, imports a folder from writeFolder and
// then often builds a second store over the same root to stand for a relaunch.
class UnansweredImportTest : public test::SharedHubTest {
protected:
    void SetUp() override
    {
        SharedHubTest::SetUp();
        if (IsSkipped()) return;
    }

    // Covers all three repositories, including those a test leaves out of its catalogue, so no
    // model can be told by a listing. Tests go back to an answering hub with setLies and an empty
    // object.
    void refuse(int status)
    {
        server_->setLies({{"refusedRepositories", {{kleinRepository, status}, {turboRepository, status}, {baseRepository, status}}}});
    }

    // Replaces the store held by the fixture, so a reference from an earlier call is dead once
    // this returns. The root on disk is left alone, which is why a second call acts as a relaunch.
    // The refresh is awaited so that the states a test reads at once already reflect the disk.
    LocalModelStore& makeStore(HubAccess hub, std::vector<LocalModelDescriptor> catalog = threeModels(),
                               LocalModelStorage::Hooks hooks = {})
    {
        store_.reset();
        LocalModelStore::Dependencies d;
        d.storageHooks = std::move(hooks);
        d.rootDirectory = root();
        d.catalog = std::move(catalog);
        d.hub = std::move(hub);
        // The processor, the worker and the runtime are stated here, and the free space is
        // replaced below, so that an import's outcome does not hang on the machine running the
        // test.
        d.processorSupported = true;
        d.workerPresent = true;
        d.embeddedRuntime = LocalRuntimeKind::native;
        d.sources.loopbackCertificateAuthorityFile = server_->certificate();
        store_ = std::make_unique<LocalModelStore>(std::move(d));
        store_->availableCapacity = test::plentyOfRoom;
        EXPECT_TRUE(waitFor(store_->refresh()));
        return *store_;
    }

    fs::path writeFolder(const std::map<std::string, std::string>& files, const std::string& name = "fetched")
    {
        const fs::path folder = folder_.root() / name;
        // Calls share one default folder name. Without the removal, files of an earlier case would
        // stay and could complete a folder that is meant to lack them.
        fs::remove_all(folder);
        // One level deeper than the catalogue's paths, as a tool may lay them out, with a model card.
        for (const auto& [path, bytes] : files) test::writeFile(folder / "snapshot" / path, bytes);
        test::writeFile(folder / "snapshot/README.md", "A model card.\n");
        return folder;
    }

    // Gives the empty string when the import succeeds, so comparing with "" tests for success. The
    // wait is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    std::string importFailure(LocalModelStore& store, const fs::path& folder)
    {
        auto imported = store.installModel(folder);
        EXPECT_TRUE(waitFor(imported));
        return test::failureText(imported);
    }

    // Also false for an unknown model and for one without a catalogue origin. A false result
    // therefore proves the note only together with a check that the model is installed.
    static bool checked(const LocalModelStore& store, const std::string& id)
    {
        const auto model = store.descriptor(id);
        return model && model->catalogOrigin() && model->checkedAgainstHub;
    }

    // Lies beside the folder being imported, not around it, so a test can wipe the store between
    // cases and keep the source files.
    fs::path root() const { return folder_.root() / "LocalModels"; }

    // Declared before store_, so it is destroyed after it: the store is gone before its folder is
    // deleted.
    test::TemporaryFolder folder_;
    std::unique_ptr<LocalModelStore> store_;
};

// Each way of getting no answer must lead to the same result: the folder is recognised as klein,
// installed and marked as not checked, and the same holds after a relaunch.
TEST_F(UnansweredImportTest, TheHeadersTellTheModelWhenTheHubRefusesIsOfflineOrCannotBeReached)
{
    struct Case {
        std::string name;
        Architecture architecture;
        std::string id;
        int refusal;     // HTTP status the hub answers for every repository; 0: none
        bool offline;    // HF_HUB_OFFLINE
        bool noConnection;
    };
    const std::vector<Case> cases = {
        {"a refusal (403)", Architecture::klein4B, "klein", 403, false, false},
        {"a refusal (401)", Architecture::klein4B, "klein", 401, false, false},
        {"HF_HUB_OFFLINE=1", Architecture::klein4B, "klein", 0, true, false},
        {"no connection", Architecture::klein4B, "klein", 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from an empty root, so a model installed by the previous case cannot stand in for
        // this one's import.
        fs::remove_all(root());
        // The log is cleared per case because the offline case expects it to be empty, and the
        // earlier cases may have left requests in it.
        server_->clearLog();
        server_->setLies(json::object());
        if (c.refusal) refuse(c.refusal);
        HubAccess hub = hubAccess();
        if (c.offline) {
            // As the program reads it: HF_HUB_OFFLINE=1 in the environment.
            hub = HubAccess::fromSetting(server_->address(), [](const char* name) -> const char* {
                // Answers for this one variable and gives null for all others, so the real
                // environment of the test run has no say.
                return std::string_view(name) == "HF_HUB_OFFLINE" ? "1" : nullptr;
            });
            // The offline settings are built anew and replace those from hubAccess(), so the test
            // server's certificate has to be set again. The assertion after it keeps the case from
            // quietly running online.
            hub.certificateBundle = server_->certificate();
            ASSERT_TRUE(hub.offline);
        }
        // Only the endpoint changes. Nothing listens on the port, so this case fails at
        // connecting, not through a status sent by the hub.
        if (c.noConnection) hub.endpoint = "https://127.0.0.1:" + std::to_string(closedPort());
        const auto files = modelFolder(c.architecture, 11);
        const fs::path folder = writeFolder(files);
        // Only the klein and one Z-Image model: the two Z-Image models could not be told apart.
        auto& store = makeStore(hub, {threeModels()[0], threeModels()[1]});
        auto imported = store.installModel(folder);
        ASSERT_TRUE(waitFor(imported));
        // Stops the test here on a failed import, before its result is read.
        ASSERT_EQ(test::failureText(imported), "");
        EXPECT_EQ(imported.result(), c.id);
        EXPECT_EQ(store.state(c.id), LocalModelState::ready());
        EXPECT_FALSE(checked(store, c.id)) << "the note that the hub has not checked the files";
        // The installed paths are the catalogue's own, without the snapshot level that writeFolder
        // puts above them. This shows that the import finds the layout deeper in the folder and
        // drops the extra level.
        for (const auto& [path, bytes] : files) EXPECT_EQ(test::readFile(root() / "models" / c.id / path), bytes) << path;
        if (c.offline) {
            EXPECT_TRUE(server_->requests().empty()) << "offline asks nothing";
        }
        // The size is the files' own, and a relaunch finds the model installed with its note.
        std::int64_t total = 0;
        // Adds up the eleven model files only. The model card written beside them is not in the
        // map, so a size that counted it would fail here.
        for (const auto& [path, bytes] : files) total += static_cast<std::int64_t>(bytes.size());
        EXPECT_EQ(store.descriptor(c.id)->totalBytes(), total);
        // The store above is destroyed by this call, so everything from here on must go through
        // the new reference.
        auto& relaunched = makeStore(hub, {threeModels()[0], threeModels()[1]});
        EXPECT_EQ(relaunched.state(c.id), LocalModelState::ready());
        EXPECT_FALSE(checked(relaunched, c.id));
    }
}

TEST_F(UnansweredImportTest, AZImageFolderIsImportedAsTheOneZImageModelWhoseHubDidNotAnswer)
{
    // The hub lists klein and refuses the Z-Image repository: the folder is Z-Image by its headers.
    const auto kleinFiles = modelFolder(Architecture::klein4B, 5);
    // The klein listing is available and was built from another seed, so the store knows what
    // klein's files are and the Z-Image folder does not match them. Only turbo is left without an
    // answer.
    server_->addCommit(kleinRepository, commit, kleinFiles);
    server_->setMain(kleinRepository, commit);
    server_->setLies({{"refusedRepositories", {{turboRepository, 403}}}});
    const auto files = modelFolder(Architecture::zImage, 21);
    auto& store = makeStore(hubAccess(), {threeModels()[0], threeModels()[1]});
    auto imported = store.installModel(writeFolder(files));
    ASSERT_TRUE(waitFor(imported));
    ASSERT_EQ(test::failureText(imported), "");
    EXPECT_EQ(imported.result(), "turbo");
    EXPECT_FALSE(checked(store, "turbo"));
    // The model the hub did answer for must not be taken just because it is the one that could be
    // checked.
    EXPECT_EQ(store.state("klein").kind, Kind::notInstalled);

    // Two Z-Image models the hub does not answer for cannot be told apart: nothing is installed.
    fs::remove_all(root());
    refuse(403);
    // Uses the whole catalogue, so turbo and base are both candidates. Their headers would be the
    // same, and picking either would be a guess.
    auto& both = makeStore(hubAccess());
    EXPECT_EQ(importFailure(both, writeFolder(files)),
              "The folder's files fit Turbo and Base alike, and only the model hub's listing tells them apart, but the "
              "hub could not be asked. Import the folder again when the model hub can be reached.");
    EXPECT_FALSE(fs::exists(root() / "models/turbo"));
    EXPECT_FALSE(fs::exists(root() / "models/base"));
}

TEST_F(UnansweredImportTest, DamagedOrForeignHeadersAreRefusedNamingTheFileAndNothingIsInstalled)
{
    refuse(403);
    const auto sound = modelFolder(Architecture::klein4B, 31);
    // Copies the sound folder and swaps one file, so the other ten stay valid and the failure can
    // only come from the transformer's first file.
    const auto withTransformer = [&](std::string bytes) {
        auto files = sound;
        files["transformer/0.safetensors"] = std::move(bytes);
        return files;
    };
    // Holds the whole file, not just its header: the eight length bytes, the header's text and the
    // tensor data.
    const std::string header = sound.at("transformer/0.safetensors");
    std::string huge = header;
    // Byte 7 is the highest byte of the length. With 0x7f the sign bit stays clear, so the number
    // is huge yet positive even when read as a signed 64-bit value.
    huge[7] = 0x7f;  // a header length of about 9 * 10^18 bytes
    std::string pastTheEnd = header;
    // The three lowest bytes become ff ff 0f, which reads as 0x0fffff = 1048575. The header is far
    // shorter than 16 MB, so the higher bytes are already zero and the length is exactly that.
    pastTheEnd[0] = static_cast<char>(0xff);
    pastTheEnd[1] = static_cast<char>(0xff);
    pastTheEnd[2] = 0x0f;  // a million bytes, more than the file has
    std::string unknownDtype = header;
    // The replacement is as long as the text it replaces, so the stored header length stays right
    // and the JSON stays valid. Only the dtype can be at fault.
    unknownDtype.replace(unknownDtype.find("\"BF16\""), 6, "\"BF99\"");
    // The data holds 288 + 288 + 17280 = 17856 bytes and ends with the biases of context_embedder.
    // With one byte gone, that tensor's end lies one past the file while the header itself is
    // still whole.
    std::string shortData = header.substr(0, header.size() - 1);  // the last tensor's bytes cut short
    // Has the klein layer names and the 4B width of 7680, but context_embedder is stored as plain
    // floats without scales or biases. The names alone must not be enough to accept it.
    const auto unquantised = safetensorsFile(
        joined({fourBit("double_stream_modulation_img.linear", 8, 64), fourBit("single_stream_modulation.linear", 8, 64),
                {{"context_embedder.weight", "F32", {4, 7680}}}}),
        3);
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        std::string expected;  // part of the failure's text
    };
    // Cutting at 20 bytes keeps the length and 12 bytes of header text. In the plain text case the
    // first eight letters are read as a length, so only the common start of the message is
    // expected there. The 9B folder is sound in itself but belongs to no model in the catalogue.
    const std::vector<Case> cases = {
        {"a header cut short", withTransformer(header.substr(0, 20)), "transformer/0.safetensors is not a sound safetensors file: the file ends inside its header."},
        {"a header claiming huge sizes", withTransformer(huge), "transformer/0.safetensors is not a sound safetensors file: its header claims"},
        {"a header longer than the file", withTransformer(pastTheEnd), "the file ends inside its header"},
        {"an unknown dtype", withTransformer(unknownDtype), "has the unknown dtype BF99"},
        {"tensor bytes past the end", withTransformer(shortData), "lies outside the file"},
        {"weights not in 4 bits", withTransformer(unquantised), "stores context_embedder as F32, not as 4-bit weights (U32)"},
        {"a klein of another size", modelFolder(Architecture::klein9B, 41), "FLUX.2 Klein 9B"},
        {"not a safetensors file at all", withTransformer("not weights at all, just text"), "transformer/0.safetensors is not a sound safetensors file"},
        {"an index that is not JSON", [&] { auto f = sound; f["vae/model.safetensors.index.json"] = "{"; return f; }(), "vae/model.safetensors.index.json is not a JSON object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        const fs::path folder = writeFolder(c.files);
        auto& store = makeStore(hubAccess());
        const std::string failure = importFailure(store, folder);
        EXPECT_NE(failure.find("The folder is laid out like a supported model, but its files are not one: "), std::string::npos) << failure;
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
        EXPECT_EQ(store.state("klein").kind, Kind::notInstalled);
        EXPECT_FALSE(fs::exists(root() / "models/klein"));
        // The source folder must keep its bytes after a refusal, so the check reads the folder
        // given to the import, not the store.
        for (const auto& [path, bytes] : c.files) EXPECT_EQ(test::readFile(folder / "snapshot" / path), bytes) << "left as it was";
    }
}

TEST_F(UnansweredImportTest, AFolderWithPartOfAModelNeverListedNamesTheMissingFilesWhetherTheHubAnswersOrNot)
{
    // The hub's commit is made from the full set of files, so a case without a refusal can find
    // what is missing by comparing with the listing.
    const auto files = modelFolder(Architecture::klein4B, 51);
    server_->addCommit(kleinRepository, commit, files);
    server_->setMain(kleinRepository, commit);
    struct Case {
        std::string name;
        std::vector<std::string> removed;
        int refusal;  // HTTP status the hub answers for every repository; 0: it lists them
        std::string expected;
    };
    // The second case removes its files in one order and expects them in path order. In the third,
    // all weights are present and the headers single out klein. In the fourth, a weights file is
    // gone, so both models of the catalogue are named as possible.
    const std::vector<Case> cases = {
        {"the hub lists the model, one file missing", {"vae/0.safetensors"}, 0,
         "Klein is incomplete. Missing: vae/0.safetensors"},
        {"the hub lists the model, two files missing", {"tokenizer/tokenizer.json", "text_encoder/1.safetensors"}, 0,
         "Klein is incomplete. Missing: text_encoder/1.safetensors, tokenizer/tokenizer.json"},
        {"the hub refuses, the headers tell the model", {"tokenizer/chat_template.jinja"}, 403,
         "Klein is incomplete. Missing: tokenizer/chat_template.jinja"},
        {"the hub refuses, the weights that tell the model are missing", {"vae/0.safetensors"}, 403,
         "Klein or Turbo is incomplete. Missing: vae/0.safetensors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        // Undoes the refusal of an earlier case. Without this, a case that needs the listing would
        // depend on its place in the list.
        server_->setLies(json::object());
        if (c.refusal) refuse(c.refusal);
        auto partial = files;
        for (const auto& path : c.removed) partial.erase(path);
        // Only klein and one Z-Image model, so that a refusing hub leaves the headers one answer.
        auto& store = makeStore(hubAccess(), {threeModels()[0], threeModels()[1]});
        const std::string failure = importFailure(store, writeFolder(partial));
        EXPECT_EQ(failure, c.expected);
        EXPECT_EQ(store.state("klein").kind, Kind::notInstalled);
        EXPECT_FALSE(fs::exists(root() / "models/klein"));
    }
}

TEST_F(UnansweredImportTest, TheHubsListingLaterChecksTheImportedFilesAndRefusesOnesThatDiffer)
{
    const auto files = modelFolder(Architecture::klein4B, 51);
    // The first import has to happen while the hub refuses, since that is what leaves the model
    // installed but unchecked.
    refuse(403);
    auto& store = makeStore(hubAccess());
    auto imported = store.installModel(writeFolder(files));
    ASSERT_TRUE(waitFor(imported));
    ASSERT_EQ(test::failureText(imported), "");
    ASSERT_FALSE(checked(store, "klein"));

    // The hub answers now, with the same files: one listing clears the note, for a relaunch too.
    server_->setLies(json::object());
    server_->addCommit(kleinRepository, commit, files);
    server_->setMain(kleinRepository, commit);
    auto& online = makeStore(hubAccess());
    // The hub already answers at this point, yet starting and refreshing the store leaves the note
    // in place. The check comes from the readSize call that follows.
    ASSERT_FALSE(checked(online, "klein"));
    online.readSize("klein");
    // readSize returns before the listing has been compared, so the test runs the event loop until
    // the note is gone.
    ASSERT_TRUE(test::pumpUntil([&] { return checked(online, "klein"); }));
    EXPECT_EQ(online.state("klein"), LocalModelState::ready());
    // The catalogue model gains the exact commit the hub's main pointed to, so the installed files
    // are tied to one revision.
    EXPECT_EQ(online.descriptor("klein")->catalogOrigin()->source.revision, commit);
    const auto pins = online.pinCache().pins("klein");
    ASSERT_TRUE(pins);
    // The pins kept after the unchecked import were taken from the folder's files. Once the
    // listing has confirmed them they must no longer be marked that way, and a relaunch then
    // starts out checked.
    EXPECT_FALSE(pins->fromFiles);
    EXPECT_TRUE(pins->isComplete());
    auto& relaunched = makeStore(hubAccess());
    EXPECT_TRUE(checked(relaunched, "klein"));
    EXPECT_EQ(relaunched.state("klein"), LocalModelState::ready());
    EXPECT_EQ(server_->count("/resolve/"), 0) << "nothing downloaded";

    // Files that differ from what the hub serves are named on the model's row.
    fs::remove_all(root());
    refuse(403);
    // Only the tokenizer's text changes and it stays valid JSON. The weights' headers are
    // untouched, so the import still succeeds while the hub refuses.
    auto changed = files;
    changed["tokenizer/tokenizer.json"] = "{\"model\":{\"type\":\"BPE\"},\"changed\":true}";
    auto& again = makeStore(hubAccess());
    auto second = again.installModel(writeFolder(changed));
    ASSERT_TRUE(waitFor(second));
    ASSERT_EQ(test::failureText(second), "");
    // The commit added earlier still holds the original files, so letting the hub answer again is
    // enough to bring out the difference.
    server_->setLies(json::object());
    auto& later = makeStore(hubAccess());
    later.readSize("klein");
    // The model moves from ready to failed once the listing is compared. Its message must name the
    // one file that differs.
    ASSERT_TRUE(test::pumpUntil([&] { return later.state("klein").kind == Kind::failed; }));
    EXPECT_EQ(later.state("klein").message,
              "Klein has files that differ from the model hub's: tokenizer/tokenizer.json. Download it to replace them "
              "with the hub's files.");
    EXPECT_FALSE(checked(later, "klein"));
}

// For each named step the import is broken just after it, then the store is examined, started
// again and given the same folder once more. The later steps matter most, as files may already be
// in place by then.
TEST_F(UnansweredImportTest, AFaultBetweenTheStepsOfAnUncheckedImportInstallsNothingAndLeavesNoWorkingFile)
{
    refuse(403);
    const auto files = modelFolder(Architecture::klein4B, 61);
    const fs::path folder = writeFolder(files);
    for (const std::string at : {"import.copied", "install.linked", "install.placed", "manifest.written"}) {
        SCOPED_TRACE(at);
        fs::remove_all(root());
        // The fault is thrown once only, so the store's own clean-up cannot run into it a second
        // time.
        bool armed = true;
        LocalModelStorage::Hooks hooks;
        // The hook refers to armed in this pass of the loop. The store holding the hook is
        // replaced by the relaunch before the pass ends, so the reference does not outlive its
        // variable.
        hooks.afterStep = [&armed, at](std::string_view step) {
            if (armed && step == at) {
                armed = false;
                throw std::system_error(EIO, std::generic_category(), "Injected fault after " + at);
            }
        };
        auto& store = makeStore(hubAccess(), threeModels(), hooks);
        // Searches instead of comparing, because a system_error adds the error code's own
        // description to the text given here.
        EXPECT_NE(importFailure(store, folder).find("Injected fault after " + at), std::string::npos);
        EXPECT_EQ(store.state("klein").kind, Kind::notInstalled);
        // The staging folder need not exist if the import stopped early or tidied up after itself.
        // Only files ending in .import count as leftovers here.
        if (fs::exists(root() / "staging")) {
            for (const auto& entry : fs::directory_iterator(root() / "staging")) {
                EXPECT_NE(entry.path().extension(), ".import") << entry.path();
            }
        }
        EXPECT_FALSE(store.reservation());
        // A relaunch finds nothing half installed, and the import done again succeeds.
        auto& relaunched = makeStore(hubAccess());
        // Any state but ready will do. What matters is that a half-finished install is never taken
        // for a complete one.
        EXPECT_NE(relaunched.state("klein"), LocalModelState::ready());
        // Imports the very same folder, so the failed attempt must also have left the source files
        // usable. This store is built without hooks and no fault is injected.
        EXPECT_EQ(importFailure(relaunched, folder), "");
        EXPECT_EQ(relaunched.state("klein"), LocalModelState::ready());
        for (const auto& [path, bytes] : files) EXPECT_EQ(test::readFile(root() / "models/klein" / path), bytes) << path;
    }
}

TEST(ModelHeaders, ASoundHeaderGivesEveryTensorWithItsDtypeShapeAndBytes)
{
    test::TemporaryFolder folder;
    const fs::path file = folder.root() / "w.safetensors";
    test::writeFile(file, safetensorsFile({{"a", "BF16", {2, 3}}, {"b", "U32", {4}}, {"empty", "F32", {0, 5}}}, 1));
    const auto tensors = readSafetensorsHeader(file, "w.safetensors");
    ASSERT_EQ(tensors.size(), 3u);
    EXPECT_EQ(tensors.at("a").dtype, "BF16");
    EXPECT_EQ(tensors.at("a").shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(tensors.at("a").end - tensors.at("a").begin, 12);
    // Offsets count from the start of the tensor data, not of the file: a takes 2 * 3 * 2 = 12
    // bytes, so b runs from 12 to 12 + 4 * 4 = 28. The third tensor has a zero dimension and must
    // be accepted with no bytes.
    EXPECT_EQ(tensors.at("b").begin, 12);
    EXPECT_EQ(tensors.at("b").end, 28);
    EXPECT_EQ(tensors.at("empty").end - tensors.at("empty").begin, 0);
}

TEST(ModelHeaders, AnyChangedOrCutHeaderIsReadOrRefusedWithTheFilesName)
{
    // Each byte of the header's length and every third of its text changed, and cuts at every seventh byte:
    // the reader gives tensors that lie inside the file, or refuses naming the file, and nothing else.
    test::TemporaryFolder folder;
    const fs::path file = folder.root() / "w.safetensors";
    const std::string sound =
        safetensorsFile(joined({fourBit("context_embedder", 4, 7680), {{"norm", "BF16", {3}}}}), 9);
    std::uint64_t headerLength = 0;
    // Reads the length back from the highest byte down, the reverse of how safetensorsFile writes
    // it. Adding the eight length bytes gives the position just after the header's text.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | static_cast<unsigned char>(sound[i]);
    const std::size_t end = 8 + static_cast<std::size_t>(headerLength);
    std::vector<std::string> variants;
    // Steps through positions 0 to 8 one by one, then 11, 14 and so on. Of the values, 0x22 is a
    // quote, which breaks strings, 0x39 is the digit 9, which can alter a size and leave the JSON
    // valid, and 0xff cannot occur in UTF-8 text.
    for (std::size_t at = 0; at < end; at += at < 8 ? 1 : 3)
        for (unsigned char value : {0x00, 0x22, 0x39, 0xff}) {
            std::string changed = sound;
            changed[at] = static_cast<char>(value);
            variants.push_back(std::move(changed));
        }
    // Begins with an empty file and goes on through the length, the header and the tensor data, so
    // each part is cut at some point.
    for (std::size_t length = 0; length < sound.size(); length += 7) variants.push_back(sound.substr(0, length));
    std::size_t read = 0;
    for (const auto& bytes : variants) {
        test::writeFile(file, bytes);
        try {
            for (const auto& [name, tensor] : readSafetensorsHeader(file, "w.safetensors")) {
                EXPECT_LE(tensor.begin, tensor.end) << name;
                EXPECT_LE(static_cast<std::size_t>(tensor.end), bytes.size()) << name;
            }
            // Reached only when the reader returned without throwing. An exception of any other
            // type is not caught here and fails the test.
            ++read;
        } catch (const ModelHeaderError& e) {
            // Searching backwards from position 0 can match only at the very start, so this tests
            // that the message begins with the file's name.
            EXPECT_EQ(std::string(e.what()).rfind("w.safetensors ", 0), 0u) << e.what();
        }
    }
    // Some variants are the same as the sound file, since writing 0x00 over a length byte that is
    // already zero changes nothing, so at least these must read. The empty file at least must be
    // refused, so the count stays below the total.
    EXPECT_GT(read, 0u) << "changes that keep the header sound still read";
    EXPECT_LT(read, variants.size());
}

}  // namespace
}  // namespace vardel
