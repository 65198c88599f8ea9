/*
 * Turns a tensor saved by PyTorch into a safetensors file with a single half-precision embedding,
 * and tells whether a file already is one. Reading goes from the whole file in memory to views of
 * its zip entries, then through a small pickle interpreter that builds plain values and calls
 * nothing, and ends with the tensor's elements narrowed to 16 bits. Converting adds checks of
 * shape and finiteness and writes under a temporary name that is renamed once complete. The views
 * point into the loaded bytes, which must outlive them. Bad input ends in a ReleaseEmbeddingError,
 * which the check for a converted file answers with false.
 */
#include "Vardel/upscale/release_embedding.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFloat16>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <variant>

namespace vardel {

namespace fs = std::filesystem;

namespace {

// The argument continues the sentence. Being noreturn, it can end a function that has to return a
// value, as in as().
[[noreturn]] void fail(const std::string& why) { throw ReleaseEmbeddingError("The upscaler's embedding file " + why); }

// The size is compared with the limit before memory is taken for it. An empty file comes back as
// an empty string and is refused by the callers' own length checks.
std::string readAll(const fs::path& file, std::int64_t limit) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) fail("cannot be read");
    if (static_cast<std::int64_t>(size) > limit) fail("is larger than an embedding can be");
    std::ifstream in(file, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) fail("cannot be read");
    return bytes;
}

// Bounds-checked read used for zip and safetensors fields. The check subtracts instead of adding,
// so a huge offset from the file cannot wrap round and pass. The bytes 50 4B 05 06 give
// 0x06054b50.
std::uint64_t littleEndian(const std::string& b, std::size_t at, int width) {
    if (at > b.size() || b.size() - at < static_cast<std::size_t>(width)) fail("is damaged (it ends too soon)");
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// ---- the zip archive: stored entries only, as torch.save writes them

std::map<std::string, std::string_view> zipEntries(const std::string& b) {
    constexpr std::size_t endRecord = 22;
    if (b.size() < endRecord) fail("is not a PyTorch archive");
    std::optional<std::size_t> end;
    // The end record is 22 bytes plus a comment of at most 65535, so the search need go no further
    // back. In a file of 100,000 bytes it covers offsets 99,978 down to 34,443.
    const std::size_t lowest = b.size() > endRecord + 65535 ? b.size() - endRecord - 65535 : 0;
    // Starting one too high and decrementing in the test includes offset "lowest" itself, even
    // when that is 0, without an unsigned wrap inside the loop. Going backwards picks the last
    // signature in the file.
    for (std::size_t at = b.size() - endRecord + 1; at-- > lowest;) {
        if (littleEndian(b, at, 4) == 0x06054b50) {
            end = at;
            break;
        }
    }
    if (!end) fail("is not a PyTorch archive");
    const auto count = littleEndian(b, *end + 10, 2);
    auto at = static_cast<std::size_t>(littleEndian(b, *end + 16, 4));
    std::map<std::string, std::string_view> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (littleEndian(b, at, 4) != 0x02014b50) fail("is damaged (its directory is broken)");
        const auto method = littleEndian(b, at + 10, 2);
        const auto packed = littleEndian(b, at + 20, 4);
        const auto size = littleEndian(b, at + 24, 4);
        const auto nameLength = littleEndian(b, at + 28, 2);
        const auto extraLength = littleEndian(b, at + 30, 2);
        const auto commentLength = littleEndian(b, at + 32, 2);
        const auto local = static_cast<std::size_t>(littleEndian(b, at + 42, 4));
        if (at + 46 + nameLength > b.size()) fail("is damaged (its directory is broken)");
        const std::string name = b.substr(at + 46, nameLength);
        // A stored entry has equal packed and unpacked sizes; a difference means that the entry's
        // bytes cannot be used as they lie.
        if (method != 0 || packed != size) fail("holds compressed entries, which a PyTorch archive never does");
        // This value is the zip64 mark for a size kept in an extra field, which is not read here.
        if (size == 0xFFFFFFFF) fail("is larger than an embedding can be");
        if (littleEndian(b, local, 4) != 0x04034b50) fail("is damaged (an entry is broken)");
        // The local header repeats the name and extra lengths, and its extra field may differ from
        // the directory's, so the data is found from the local ones. A header at 0 with a 16-byte
        // name and 18 extra bytes puts the data at 64.
        const auto data = local + 30 + littleEndian(b, local + 26, 2) + littleEndian(b, local + 28, 2);
        if (data > b.size() || b.size() - data < size) fail("is damaged (an entry ends too soon)");
        // The name is copied but the data is a view into b. If a name occurs twice, the first
        // entry stays.
        entries.emplace(name, std::string_view(b).substr(data, size));
        at += 46 + nameLength + extraLength + commentLength;
    }
    return entries;
}

// ---- the pickle: read, never run

struct Global {
    // A callable or class is kept as its two names; it is compared with known names and never
    // looked up or loaded.
    std::string module, name;
    bool is(std::string_view m, std::string_view n) const { return module == m && name == n; }
};
// The key names the archive entry with the raw elements. The element count is what the pickle
// claims, and read() compares it with what the tensor needs.
struct Storage {
    ReleaseTensor::Type type;
    std::string key;
    std::int64_t elements = 0;
};
// Offset and strides count elements, not bytes; read() multiplies by the element width where it
// needs bytes.
struct Tensor {
    Storage storage;
    std::int64_t offset = 0;
    std::vector<std::int64_t> shape, stride;
};
struct Value;
using Tuple = std::vector<Value>;
// Pairs are kept in order and keys are not compared. A repeated key therefore makes a second item,
// and read() refuses a dict with more than one.
struct Dict {
    std::vector<std::pair<Value, Value>> items;
};
// Left on the stack by "(" to show popToMark where a group of items begins.
struct Mark {};
// A pickled value; monostate is None. Containers are held by shared_ptr so that the stack and the
// memo refer to the same dict: items added after it was remembered are seen when it is recalled.
struct Value {
    std::variant<std::monostate, bool, std::int64_t, std::string, Global, Storage, Tensor, std::shared_ptr<Tuple>,
                 std::shared_ptr<Dict>, Mark>
        v;
};

// Returns a reference into the value it is given. Callers that pass pop() directly must copy the
// result in the same statement, as they do, because the popped temporary ends there.
template <typename T>
const T& as(const Value& value, const char* what) {
    if (const T* p = std::get_if<T>(&value.v)) return *p;
    fail(std::string("is not a saved tensor (unexpected ") + what + ")");
}

// An empty tuple gives an empty vector, the shape of a tensor with a single element.
std::vector<std::int64_t> integers(const Value& value) {
    std::vector<std::int64_t> out;
    for (const auto& item : *as<std::shared_ptr<Tuple>>(value, "size")) out.push_back(as<std::int64_t>(item, "size"));
    return out;
}

// Floating-point storages only; none for others, such as integer ones, which the caller refuses.
std::optional<ReleaseTensor::Type> storageType(const Global& g) {
    if (g.module != "torch") return std::nullopt;
    if (g.name == "FloatStorage") return ReleaseTensor::Type::float32;
    if (g.name == "HalfStorage") return ReleaseTensor::Type::float16;
    if (g.name == "BFloat16Storage") return ReleaseTensor::Type::bfloat16;
    if (g.name == "DoubleStorage") return ReleaseTensor::Type::float64;
    return std::nullopt;
}

// Runs the pickle's opcodes on a value stack and a memo, and returns the top of the stack at STOP.
// Each round uses up at least one byte and need() fails at the end of the data, so the loop ends
// on a pickle without STOP too.
Value unpickle(std::string_view p) {
    std::vector<Value> stack;
    std::map<std::uint64_t, Value> memo;
    std::size_t at = 0;
    // Relies on "at" never passing p.size(), which holds because it moves only after this check or
    // just past a newline that was found.
    const auto need = [&](std::size_t n) {
        if (p.size() - at < n) fail("is damaged (its description ends too soon)");
    };
    const auto take = [&](int width) {
        need(static_cast<std::size_t>(width));
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[at + static_cast<std::size_t>(i)]);
        at += static_cast<std::size_t>(width);
        return v;
    };
    const auto text = [&](std::uint64_t n) {
        need(static_cast<std::size_t>(n));
        std::string s(p.substr(at, static_cast<std::size_t>(n)));
        at += static_cast<std::size_t>(n);
        return s;
    };
    // The older text form: up to a newline, which is skipped. GLOBAL has two such lines, the
    // module and then the name.
    const auto line = [&] {
        const auto end = p.find('\n', at);
        if (end == std::string_view::npos) fail("is damaged (its description ends too soon)");
        std::string s(p.substr(at, end - at));
        at = end + 1;
        return s;
    };
    const auto pop = [&] {
        if (stack.empty()) fail("is damaged (its description is inconsistent)");
        Value v = std::move(stack.back());
        stack.pop_back();
        return v;
    };
    // Items come off last first and are turned back into written order; the mark itself is
    // dropped. Without a mark the stack runs empty and pop() fails.
    const auto popToMark = [&] {
        std::vector<Value> items;
        while (true) {
            Value v = pop();
            if (std::holds_alternative<Mark>(v.v)) break;
            items.push_back(std::move(v));
        }
        std::reverse(items.begin(), items.end());
        return items;
    };
    const auto tuple = [](std::vector<Value> items) { return Value{std::make_shared<Tuple>(std::move(items))}; };
    // Stores the top value without removing it, as the pickle goes on using it.
    const auto remember = [&](std::uint64_t key) {
        if (stack.empty()) fail("is damaged (its description is inconsistent)");
        memo[key] = stack.back();
    };
    const auto recall = [&](std::uint64_t key) {
        const auto it = memo.find(key);
        if (it == memo.end()) fail("is damaged (its description is inconsistent)");
        stack.push_back(it->second);
    };
    // The container stays on the stack, so further batches can follow. An odd count is refused
    // first, since items are read in pairs.
    const auto addItems = [&](std::vector<Value> items) {
        if (items.size() % 2 || stack.empty()) fail("is damaged (its description is inconsistent)");
        const auto dict = as<std::shared_ptr<Dict>>(stack.back(), "container");
        for (std::size_t i = 0; i < items.size(); i += 2) dict->items.emplace_back(items[i], items[i + 1]);
    };

    while (true) {
        need(1);
        const auto op = static_cast<unsigned char>(p[at++]);
        switch (op) {
        case 0x80: take(1); break;  // PROTO
        case 0x95: take(8); break;  // FRAME
        case '.': return pop();     // STOP
        case 'c': {                 // GLOBAL
            std::string module = line();
            stack.push_back({Global{std::move(module), line()}});
            break;
        }
        case 0x93: {  // STACK_GLOBAL
            // The name was pushed last and comes off first, then the module.
            std::string name = as<std::string>(pop(), "name");
            std::string module = as<std::string>(pop(), "name");
            stack.push_back({Global{std::move(module), std::move(name)}});
            break;
        }
        case 'X': stack.push_back({text(take(4))}); break;     // BINUNICODE
        case 0x8c: stack.push_back({text(take(1))}); break;    // SHORT_BINUNICODE
        case 0x8d: stack.push_back({text(take(8))}); break;    // BINUNICODE8
        case 'U': stack.push_back({text(take(1))}); break;     // SHORT_BINSTRING
        case 'T': stack.push_back({text(take(4))}); break;     // BINSTRING
        // Four bytes read as signed: FF FF FF FF is -1, not 4294967295.
        case 'J': stack.push_back({static_cast<std::int64_t>(static_cast<std::int32_t>(take(4)))}); break;
        case 'K': stack.push_back({static_cast<std::int64_t>(take(1))}); break;
        case 'M': stack.push_back({static_cast<std::int64_t>(take(2))}); break;
        case 0x8a: {  // LONG1
            const auto n = take(1);
            if (n > 8) fail("holds a number too large for a tensor");
            std::uint64_t v = n ? take(static_cast<int>(n)) : 0;
            // Spreads the sign bit of a number shorter than 8 bytes: the single byte FF has bit 7
            // set and becomes -1. Eight bytes fill the value already, and shifting by 64 would be
            // undefined.
            if (n && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~0ULL << (8 * n);  // sign
            stack.push_back({static_cast<std::int64_t>(v)});
            break;
        }
        case 0x88: stack.push_back({true}); break;
        case 0x89: stack.push_back({false}); break;
        case 'N': stack.push_back({}); break;
        case '(': stack.push_back({Mark{}}); break;
        case ')': stack.push_back(tuple({})); break;
        case 't': stack.push_back(tuple(popToMark())); break;
        case 0x85: stack.push_back(tuple({pop()})); break;
        case 0x86: {
            // The second element is on top of the stack, so it is popped first.
            Value b = pop(), a = pop();
            stack.push_back(tuple({a, b}));
            break;
        }
        case 0x87: {
            Value c = pop(), b = pop(), a = pop();
            stack.push_back(tuple({a, b, c}));
            break;
        }
        case '}': stack.push_back({std::make_shared<Dict>()}); break;
        case 's': {
            Value v = pop(), k = pop();
            addItems({k, v});
            break;
        }
        case 'u': addItems(popToMark()); break;
        case 'q': remember(take(1)); break;
        case 'r': remember(take(4)); break;
        // The key is implied: the number of entries remembered so far, so the first one gets 0.
        case 0x94: remember(memo.size()); break;
        case 'h': recall(take(1)); break;
        case 'j': recall(take(4)); break;
        case 'Q': {  // BINPERSID: ('storage', storage class, key, location, element count)
            // The location, element 3, is not read, so a tensor saved from another device is
            // treated the same way.
            const auto pid = as<std::shared_ptr<Tuple>>(pop(), "reference");
            if (pid->size() != 5 || as<std::string>((*pid)[0], "reference") != "storage")
                fail("is not a saved tensor (unexpected reference)");
            const auto type = storageType(as<Global>((*pid)[1], "storage"));
            if (!type) fail("holds a tensor of a type other than floating point");
            stack.push_back({Storage{*type, as<std::string>((*pid)[2], "storage key"), as<std::int64_t>((*pid)[4], "size")}});
            break;
        }
        case 'R': {  // REDUCE, of the two callables a saved tensor uses
            // The arguments lie above the callable. Each accepted pair of names is answered with a
            // value built here, and any other name is refused.
            const auto args = as<std::shared_ptr<Tuple>>(pop(), "arguments");
            const Global callable = as<Global>(pop(), "call");
            if (callable.is("torch.jit._pickle", "restore_type_tag") && args->size() == 2) {
                // libtorch's tag of a typed container: the container itself.
                stack.push_back((*args)[0]);
            } else if (callable.is("collections", "OrderedDict") && args->empty()) {
                stack.push_back({std::make_shared<Dict>()});
            } else if (callable.is("torch._utils", "_rebuild_tensor_v2") && args->size() >= 4) {
                // Arguments after the first four do not affect the elements and are ignored.
                Tensor t{as<Storage>((*args)[0], "storage"), as<std::int64_t>((*args)[1], "offset"),
                         integers((*args)[2]), integers((*args)[3])};
                stack.push_back({std::move(t)});
            } else {
                fail("is not a saved tensor (it names " + callable.module + "." + callable.name + ")");
            }
            break;
        }
        case 'b': pop(); break;  // BUILD: the state of an ordered dict, not needed
        default: fail("is not a saved tensor (unexpected content)");
        }
    }
}

// Bits of the half-precision value: 1.0 gives 0x3C00. A number too large for the format, such as
// 100000, becomes infinite, which convert() refuses.
std::uint16_t halfBits(float value) { return std::bit_cast<std::uint16_t>(qfloat16(value)); }

}  // namespace

// Accepts a bare tensor or a dict with one tensor in it, stored row by row, and gives its elements
// as half-precision bits along with the type they were saved in.
ReleaseTensor ReleaseEmbedding::read(const fs::path& file) {
    const std::string bytes = readAll(file, maximumFileBytes);
    const auto entries = zipEntries(bytes);
    std::string prefix;
    std::string_view pickle;
    int pickles = 0;
    // The folder before data.pkl is the prefix of the other entries: "archive/data.pkl" gives
    // "archive/", and a plain "data.pkl" gives an empty prefix. Two pickles would leave it open
    // which one counts, so exactly one is required.
    for (const auto& [name, data] : entries) {
        if (name == "data.pkl" || (name.size() > 9 && name.ends_with("/data.pkl"))) {
            prefix = name.substr(0, name.size() - 8);
            pickle = data;
            ++pickles;
        }
    }
    if (pickles != 1) fail("is not a PyTorch archive");
    // An archive without this entry is read as little-endian.
    if (const auto order = entries.find(prefix + "byteorder"); order != entries.end() && order->second != "little")
        fail("was written on a computer of another byte order");

    const Value root = unpickle(pickle);
    // Both ways of finding the tensor point into root, which has to stay alive as long as the
    // pointer is used.
    const Tensor* tensor = std::get_if<Tensor>(&root.v);
    if (const auto* dict = std::get_if<std::shared_ptr<Dict>>(&root.v); dict && (*dict)->items.size() == 1)
        tensor = std::get_if<Tensor>(&(*dict)->items.front().second.v);
    if (!tensor) fail("does not hold a single tensor");

    const auto& shape = tensor->shape;
    if (tensor->stride.size() != shape.size()) fail("is damaged (its tensor is inconsistent)");
    std::int64_t count = 1;
    for (auto side : shape) {
        // Dividing the limit by the side tests the product before it is formed, so it stays within
        // 2^40 and cannot overflow. A side of 0 skips the division and makes the count 0.
        if (side < 0 || (side > 0 && count > (std::int64_t{1} << 40) / side)) fail("holds a tensor of an impossible size");
        count *= side;
    }
    // Row-major only: each stride is the product of the sides after it (sides of 1 may say anything).
    std::int64_t expected = 1;
    // Goes from the last side to the first: for [58, 5120] the strides must be 5120 and 1.
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (shape[i] != 1 && tensor->stride[i] != expected) fail("holds a tensor that is not laid out row by row");
        expected *= shape[i];
    }
    const std::size_t width = tensor->storage.type == ReleaseTensor::Type::float32   ? 4
                              : tensor->storage.type == ReleaseTensor::Type::float64 ? 8
                                                                                      : 2;
    // With the prefix "archive/" and the key "0" this is "archive/data/0".
    const auto data = entries.find(prefix + "data/" + tensor->storage.key);
    if (data == entries.end()) fail("is damaged (its tensor's data is missing)");
    if (tensor->offset < 0 || tensor->storage.elements < tensor->offset + count ||
        data->second.size() < static_cast<std::size_t>(tensor->offset + count) * width)
        fail("is damaged (its tensor's data is too short)");

    ReleaseTensor out;
    out.type = tensor->storage.type;
    out.shape = shape;
    out.halfValues.resize(static_cast<std::size_t>(count));
    const char* base = data->second.data() + static_cast<std::size_t>(tensor->offset) * width;
    for (std::size_t i = 0; i < out.halfValues.size(); ++i) {
        // Elements are copied out with memcpy because an entry may begin at an address not aligned
        // for their type.
        const char* e = base + i * width;
        switch (out.type) {
        case ReleaseTensor::Type::float16: {
            std::uint16_t h;
            std::memcpy(&h, e, 2);
            out.halfValues[i] = h;
            break;
        }
        case ReleaseTensor::Type::bfloat16: {
            std::uint16_t h;
            std::memcpy(&h, e, 2);
            // A bfloat16 is the upper half of a float32: 0x3F80 becomes 0x3F800000, which is 1.0,
            // and is stored as 0x3C00.
            out.halfValues[i] = halfBits(std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16));
            break;
        }
        case ReleaseTensor::Type::float32: {
            float f;
            std::memcpy(&f, e, 4);
            out.halfValues[i] = halfBits(f);
            break;
        }
        case ReleaseTensor::Type::float64: {
            double d;
            std::memcpy(&d, e, 8);
            out.halfValues[i] = halfBits(static_cast<float>(d));
            break;
        }
        }
    }
    return out;
}

// Leaves an existing output untouched until the new file is complete, because everything is
// checked and written elsewhere before the rename.
void ReleaseEmbedding::convert(const fs::path& releaseFile, const fs::path& output) {
    const ReleaseTensor tensor = read(releaseFile);
    // A leading side of 1 is accepted but not kept: the elements are the same, and the header
    // below gives two sides in either case.
    const bool fits = tensor.shape == std::vector<std::int64_t>{length, width} ||
                      tensor.shape == std::vector<std::int64_t>{1, length, width};
    if (!fits) fail("does not hold a [58, 5120] embedding");
    // An exponent of all ones means infinity or NaN. The largest finite value, 0x7BFF, passes; a
    // wider number that overflowed when narrowed is caught here as well.
    for (std::uint16_t h : tensor.halfValues)
        if ((h & 0x7C00) == 0x7C00) fail("holds values that are not finite");

    // The offsets count from the start of the data, not of the file; for 58 x 5120 values the end
    // is 593,920.
    QJsonObject entry{{"dtype", "F16"},
                      {"shape", QJsonArray{static_cast<qint64>(length), static_cast<qint64>(width)}},
                      {"data_offsets", QJsonArray{0, static_cast<qint64>(tensor.halfValues.size() * 2)}}};
    // Spaces after the JSON bring the 8-byte length and the header together to a multiple of 8,
    // which aligns the data: a header of 75 bytes grows to 80. The length written below includes
    // them.
    QByteArray header = QJsonDocument(QJsonObject{{"embedding", entry}}).toJson(QJsonDocument::Compact);
    while ((header.size() + 8) % 8) header.append(' ');
    std::string bytes(8, '\0');
    const auto headerLength = static_cast<std::uint64_t>(header.size());
    // Lowest byte first, as safetensors has it: a length of 80 is 50 hex followed by seven zero
    // bytes.
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((headerLength >> (8 * i)) & 0xFF);
    bytes.append(header.constData(), static_cast<std::size_t>(header.size()));
    const std::size_t dataStart = bytes.size();
    bytes.resize(dataStart + tensor.halfValues.size() * 2);
    for (std::size_t i = 0; i < tensor.halfValues.size(); ++i) {
        bytes[dataStart + 2 * i] = static_cast<char>(tensor.halfValues[i] & 0xFF);
        bytes[dataStart + 2 * i + 1] = static_cast<char>(tensor.halfValues[i] >> 8);
    }

    // Beside the output and so in the same folder, which lets the rename replace it in one step.
    const fs::path temporary = output.string() + ".partial";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw ReleaseEmbeddingError("The upscaler's embedding cannot be written");
    std::size_t written = 0;
    // A write may take only part of the bytes, so it goes on from where it stopped. An error
    // leaves "written" short, which the next check sees.
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that the final name is not given to data that has yet to reach
    // the disk.
    const bool flushed = written == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    std::error_code ec;
    if (!flushed) {
        fs::remove(temporary, ec);
        throw ReleaseEmbeddingError("The upscaler's embedding cannot be written");
    }
    fs::rename(temporary, output, ec);
    if (ec) {
        fs::remove(temporary, ec);
        throw ReleaseEmbeddingError("The upscaler's embedding cannot be written");
    }
}

// Judges by the header and the file's length; the values themselves are not looked at.
bool ReleaseEmbedding::isConverted(const fs::path& file) {
    try {
        const std::string b = readAll(file, maximumFileBytes);
        const auto headerLength = littleEndian(b, 0, 8);
        // littleEndian has already made sure of 8 bytes, so the subtraction cannot wrap.
        if (headerLength > b.size() - 8) return false;
        const auto doc = QJsonDocument::fromJson(QByteArray(b.data() + 8, static_cast<qsizetype>(headerLength)));
        const QJsonObject o = doc.object();
        // Apart from the metadata, "embedding" must be the only key. A header that is not JSON
        // gives an empty object and fails here too.
        QStringList keys = o.keys();
        keys.removeAll(QStringLiteral("__metadata__"));
        if (keys != QStringList{QStringLiteral("embedding")}) return false;
        // A build's random stand-in says so in its metadata: it is not the release's embedding.
        if (o.value("__metadata__").toObject().contains("stand_in")) return false;
        const QJsonObject e = o.value("embedding").toObject();
        // The length must match exactly: with an 80-byte header and 58 x 5120 values that is
        // 594,008 bytes, so a file cut short or with bytes added is refused.
        const qint64 bytes = length * width * 2;
        return e.value("dtype").toString() == "F16" && e.value("shape").toArray() == QJsonArray{static_cast<qint64>(length), static_cast<qint64>(width)} &&
               e.value("data_offsets").toArray() == QJsonArray{0, bytes} &&
               b.size() == 8 + headerLength + static_cast<std::uint64_t>(bytes);
    } catch (const ReleaseEmbeddingError&) {
        // A file that is absent, too large or shorter than its length field counts as not
        // converted.
        return false;
    }
}

// Any folder is dropped and only the last extension replaced: "pos_emb.pt" becomes
// "pos_emb.safetensors".
std::string ReleaseEmbedding::convertedName(const std::string& releaseName) {
    return fs::path(releaseName).stem().string() + ".safetensors";
}

// The case matters, so ".PT" does not count, and a file named just ".pt" has no extension and does
// not either.
bool ReleaseEmbedding::isReleaseFile(const std::string& name) { return fs::path(name).extension() == ".pt"; }

}  // namespace vardel
