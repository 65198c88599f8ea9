/*
 * Tells which supported model family a folder holds by reading only the headers of its weight
 * files and its JSON files, not the tensor data. Each safetensors header is checked against the
 * file's real size, then its tensors are gathered per component, the first segment of the path.
 * The transformer's tensor names, the storage of one layer and, for klein, that layer's width then
 * decide the family. A failed check throws ModelHeaderError with a sentence naming the file or
 * component, so a returned family has passed them all.
 */
#include "Vardel/modelstore/model_headers.h"

#include "Vardel/json/json_nesting.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace vardel {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Bytes of one element of each dtype safetensors defines.
std::optional<std::int64_t> dtypeBytes(const std::string& dtype)
{
    // A dtype outside this table gives no size, and the header reader then refuses the file,
    // because it could not check the tensor's byte count.
    static const std::map<std::string, std::int64_t> sizes = {
        {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
        {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"I64", 8},     {"U64", 8}, {"F64", 8}};
    const auto found = sizes.find(dtype);
    if (found == sizes.end()) return std::nullopt;
    return found->second;
}

// pread may deliver fewer bytes than asked, so the loop advances until count reaches zero. An
// interrupted call is retried; end of file returns 0 and ends the loop with false, so a file that
// shrank meanwhile cannot make it spin.
bool readExactly(int fd, char* into, std::size_t count, off_t offset)
{
    while (count > 0) {
        const ssize_t n = ::pread(fd, into, count, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        count -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

std::string readSmallText(const fs::path& file, const std::string& name)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ModelHeaderError(name + " cannot be read: " + std::strerror(errno) + ".");
    struct stat info {};
    std::string text;
    // The size is tested before the buffer is allocated, so a huge file does not claim memory.
    const bool fits = ::fstat(fd, &info) == 0 && info.st_size <= safetensorsHeaderLimit;
    if (fits) {
        text.resize(static_cast<std::size_t>(info.st_size));
        // A failed read gives back empty text instead of throwing, which leaves the outcome to the
        // caller's JSON check.
        if (!readExactly(fd, text.data(), text.size(), 0)) text.clear();
    }
    ::close(fd);
    if (!fits) throw ModelHeaderError(name + " is too large for an index file.");
    return text;
}

// The weights of one component, merged from all its files. Both maps are filled together and hold
// the same tensor names.
struct Weights {
    std::map<std::string, SafetensorsTensor> tensors;
    std::map<std::string, std::string> fileOf;  // tensor name -> catalogue path of its file
};

// A linear layer's 4-bit weight as mflux stores it: U32 words of eight values, with its scales.
bool isFourBit(const Weights& weights, const std::string& base)
{
    // The two-axis test matters beyond this answer: fourBitInputs indexes shape[1] without
    // checking.
    const auto weight = weights.tensors.find(base + ".weight");
    return weight != weights.tensors.end() && weight->second.dtype == "U32" && weight->second.shape.size() == 2 &&
           weights.tensors.count(base + ".scales") && weights.tensors.count(base + ".biases");
}

// The number of inputs of a 4-bit linear layer (eight per U32 word).
std::int64_t fourBitInputs(const Weights& weights, const std::string& base)
{
    // Call only after isFourBit has accepted base, since at() throws for a missing tensor. A
    // weight with 960 words per row gives 960 * 8 = 7680 inputs.
    return weights.tensors.at(base + ".weight").shape[1] * 8;
}

}  // namespace

// The file is an 8-byte length, that many bytes of JSON, then the data. The file argument is what
// gets opened; name appears only in messages.
std::map<std::string, SafetensorsTensor> readSafetensorsHeader(const fs::path& file, const std::string& name)
{
    // Returns the exception so that each call site shows its own throw. It adds the full stop, so
    // problems are passed without one.
    const auto fail = [&](const std::string& problem) -> ModelHeaderError {
        return ModelHeaderError(name + " is not a sound safetensors file: " + problem + ".");
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ModelHeaderError(name + " cannot be read: " + std::strerror(errno) + ".");
    // Closes the descriptor on every way out, including the many throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw ModelHeaderError(name + " cannot be read: " + std::strerror(errno) + ".");
    const std::int64_t fileSize = info.st_size;
    unsigned char prefix[8];
    if (fileSize < 8 || !readExactly(fd, reinterpret_cast<char*>(prefix), 8, 0))
        throw fail("it is shorter than its header's length");
    std::uint64_t length = 0;
    // The length is little-endian, so the last byte is shifted in first, whatever the host's byte
    // order. Bytes 10 01 followed by six zeros (hexadecimal) give 0x0110, or 272.
    for (int i = 7; i >= 0; --i) length = (length << 8) | prefix[i];
    // Compared while still unsigned: a length beyond the signed range would turn negative in the
    // cast below and pass the next test. This also bounds the allocation of the text.
    if (length > static_cast<std::uint64_t>(safetensorsHeaderLimit))
        throw fail("its header claims " + std::to_string(length) + " bytes");
    if (static_cast<std::int64_t>(length) > fileSize - 8) throw fail("the file ends inside its header");
    std::string text(static_cast<std::size_t>(length), '\0');
    if (!readExactly(fd, text.data(), text.size(), 8)) throw fail("the file ends inside its header");
    std::string reason;
    const json header = parseOutsideJSON(text, &reason);
    if (header.is_discarded() || !header.is_object()) throw fail("its header is not a JSON object");
    const std::int64_t dataSize = fileSize - 8 - static_cast<std::int64_t>(length);

    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, value] : header.items()) {
        // This reserved key holds free-form metadata and describes no tensor.
        if (key == "__metadata__") continue;
        const std::string tensor = "tensor " + key;
        if (!value.is_object() || !value.contains("dtype") || !value["dtype"].is_string() || !value.contains("shape") ||
            !value["shape"].is_array() || !value.contains("data_offsets") || !value["data_offsets"].is_array() ||
            value["data_offsets"].size() != 2)
            throw fail(tensor + " is not described by a dtype, a shape and two offsets");
        SafetensorsTensor t;
        t.dtype = value["dtype"].get<std::string>();
        const auto element = dtypeBytes(t.dtype);
        if (!element) throw fail(tensor + " has the unknown dtype " + t.dtype);
        // Every product stays below the data's size, so nothing overflows on the way.
        std::int64_t bytes = *element;
        for (const auto& axis : value["shape"]) {
            // Negative and fractional axes fail the unsigned test, and the bound makes the cast to
            // a signed number lossless.
            if (!axis.is_number_unsigned() || axis.get<std::uint64_t>() > static_cast<std::uint64_t>(dataSize))
                throw fail(tensor + " has a shape larger than the file");
            const auto n = static_cast<std::int64_t>(axis.get<std::uint64_t>());
            t.shape.push_back(n);
            // Dividing tests the product without computing it. With 100 data bytes, F32 and shape
            // [5, 6], 4 becomes 20, then 20 > 100 / 6 = 16 refuses the tensor. A zero axis skips
            // the division and makes the product 0.
            if (n != 0 && bytes > dataSize / n) throw fail(tensor + " has a shape larger than the file");
            bytes *= n;
        }
        const auto& offsets = value["data_offsets"];
        if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
            throw fail(tensor + " has offsets that are not byte counts");
        const auto begin = offsets[0].get<std::uint64_t>();
        const auto end = offsets[1].get<std::uint64_t>();
        // Offsets count from the start of the data, after the header, so the bound is dataSize and
        // not the file's size.
        if (begin > end || end > static_cast<std::uint64_t>(dataSize))
            throw fail(tensor + " lies outside the file");
        t.begin = static_cast<std::int64_t>(begin);
        t.end = static_cast<std::int64_t>(end);
        // An empty shape is a scalar: bytes is still one element's size, so the offsets must span
        // exactly that.
        if (t.end - t.begin != bytes) throw fail(tensor + "'s bytes do not match its shape and dtype");
        tensors.emplace(key, std::move(t));
    }
    if (tensors.empty()) throw fail("it holds no tensor");
    return tensors;
}

// The keys of layout are catalogue paths, which decide component and file kind; the values are the
// files actually opened.
LocalModelFamily familyFromHeaders(const std::map<std::string, fs::path>& layout)
{
    std::map<std::string, Weights> components;
    for (const auto& [path, file] : layout) {
        const auto slash = path.find('/');
        // "transformer/0.safetensors" belongs to "transformer"; a path without a slash goes to the
        // empty component, which satisfies none of the required ones.
        const std::string component = slash == std::string::npos ? std::string() : path.substr(0, slash);
        if (path.ends_with(".safetensors")) {
            auto& weights = components[component];
            for (auto& [name, tensor] : readSafetensorsHeader(file, path)) {
                // Names must be unique within a component, whose files are merged into one map;
                // different components may use the same name.
                if (weights.fileOf.count(name))
                    throw ModelHeaderError(path + " repeats the tensor " + name + " of " + weights.fileOf[name] + ".");
                weights.fileOf[name] = path;
                weights.tensors.emplace(name, std::move(tensor));
            }
        } else if (path.ends_with(".json")) {
            std::string reason;
            const json index = parseOutsideJSON(readSmallText(file, path), &reason);
            if (index.is_discarded() || !index.is_object())
                throw ModelHeaderError(path + " is not a JSON object.");
            if (path.ends_with("model.safetensors.index.json")) {
                if (!index.contains("weight_map") || !index["weight_map"].is_object())
                    throw ModelHeaderError(path + " names no weight map.");
                // The level is optional: an index without metadata or without a level passes, and
                // 4 is accepted as a number or as text.
                if (const auto meta = index.find("metadata"); meta != index.end() && meta->is_object())
                    if (const auto level = meta->find("quantization_level");
                        level != meta->end() && *level != json("4") && *level != json(4))
                        throw ModelHeaderError(path + " is quantised to " + level->dump() +
                                               " bits; the supported models use 4 bits.");
            }
        }
    }
    // An entry here means real weights, because a file without tensors has already thrown. The
    // check also ensures that the lookup of the transformer below finds an existing entry.
    for (const char* component : {"text_encoder", "transformer", "vae"})
        if (!components.count(component))
            throw ModelHeaderError(std::string("The folder holds no weights of the ") + component + ".");

    const Weights& transformer = components["transformer"];
    const bool klein = transformer.tensors.count("double_stream_modulation_img.linear.weight") &&
                       transformer.tensors.count("single_stream_modulation.linear.weight");
    const bool zImage = transformer.tensors.count("cap_embedder.1.weight") &&
                        transformer.tensors.count("t_embedder.linear1.weight");
    // Equal flags mean that neither family's names were found or that both were, and either way
    // the family is undecided.
    if (klein == zImage)
        throw ModelHeaderError("transformer/0.safetensors is not the transformer of a FLUX.2 klein or Z-Image model.");
    // One layer stands for the transformer in the 4-bit test. For klein it is also the layer whose
    // width separates 4B from 9B.
    const std::string marker = klein ? "context_embedder" : "cap_embedder.1";
    if (!isFourBit(transformer, marker)) {
        const auto weight = transformer.tensors.find(marker + ".weight");
        throw ModelHeaderError(transformer.fileOf.at(marker + ".weight") + " stores " + marker + " as " +
                               (weight != transformer.tensors.end() ? weight->second.dtype : std::string("?")) +
                               ", not as 4-bit weights (U32); the supported models are quantised to 4 bits.");
    }
    if (!klein) return LocalModelFamily::zImageTurbo;
    // The text a klein transformer reads is three layers of its text encoder: 7680 values for 4B,
    // 12288 for 9B.
    const std::int64_t width = fourBitInputs(transformer, "context_embedder");
    // Widths must match exactly, so a klein of another size is refused and not taken for the
    // nearest one.
    if (width == 7680) return LocalModelFamily::flux2Klein4B;
    if (width == 12288) return LocalModelFamily::flux2Klein9B;
    throw ModelHeaderError(transformer.fileOf.at("context_embedder.weight") + " reads text " + std::to_string(width) +
                           " values wide, which is neither FLUX.2 klein 4B (7680) nor 9B (12288).");
}

}  // namespace vardel
