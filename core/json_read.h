#pragma once
// Strict reading of our JSON files on top of RapidJSON: trailing text, duplicate keys, wrong types
// and missing keys are errors that name the key or the place. Unknown keys are ignored.
#include <cstdint>
#include <filesystem>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "base/error.h"
#include "core/events.h"

namespace pellumo::json {

using Value = rapidjson::Value;

// A parsed document. Values handed out by `root()` live as long as the Document.
class Document {
public:
    const Value& root() const { return *doc_; }

private:
    friend Result<Document> parse(std::string_view text);
    std::shared_ptr<rapidjson::Document> doc_;
};

// Parses one JSON document; anything but white space after it is an error. Errors read
// "line L, column C: what went wrong".
Result<Document> parse(std::string_view text);

// The reader's rules for every file: valid UTF-8, numbers converted by std::from_chars (exact, and
// clear of RapidJSON's own full-precision conversion, which reads out of bounds on some inputs).
inline constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// How deep arrays and objects may nest. Our files need four levels; the reader recurses once per
// level, so a hostile file of thousands must be refused before it exhausts the stack.
inline constexpr int kMaxDepth = 64;

inline constexpr const char* kTooDeep = "more than 64 levels of nested arrays and objects";

// "line L, column C: what went wrong" for a syntax error at a byte offset.
Error syntax_error(std::string_view text, std::size_t offset, const char* what);
// RapidJSON reads a NUL as the end of the text, which would hide whatever follows it.
std::optional<Error> nul_error(std::string_view text);

// A JSON number's text as the value it stands for: whole numbers that fit 64 bits as integers,
// others as doubles (far below a double's range as 0); nothing when it is beyond that range.
struct Number {
    enum class Kind { Int, Uint, Double } kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
};
std::optional<Number> read_number(std::string_view text);

// Hands a number to a RapidJSON handler the way its own parser would.
template <class Handler>
bool raw_number(Handler& h, const char* s, rapidjson::SizeType n) {
    auto number = read_number({s, n});
    if (!number) return false;
    switch (number->kind) {
        case Number::Kind::Int: return h.Int64(number->i);
        case Number::Kind::Uint: return h.Uint64(number->u);
        case Number::Kind::Double: break;
    }
    return h.Double(number->d);
}

// A UTF-16 surrogate written as UTF-8 (ED A0..BF): the reader checks the file's bytes, but a lone
// "\uDC00" escape decodes to one, and text holding it would be written out as a file no reader takes.
inline bool holds_surrogate(const char* s, rapidjson::SizeType n) {
    for (rapidjson::SizeType i = 0; i + 1 < n; ++i)
        if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
    return false;
}

// Passes the reader's events on to a handler while counting how deep they nest.
template <class Handler>
class DepthLimit {
public:
    explicit DepthLimit(Handler& h) : h_(h) {}
    bool too_deep = false;
    bool lone_surrogate = false;

    bool Null() { return h_.Null(); }
    bool Bool(bool b) { return h_.Bool(b); }
    bool Int(int i) { return h_.Int64(i); }
    bool Uint(unsigned u) { return h_.Uint64(u); }
    bool Int64(std::int64_t i) { return h_.Int64(i); }
    bool Uint64(std::uint64_t u) { return h_.Uint64(u); }
    bool Double(double d) { return h_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return h_.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return text(s, n) && h_.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return text(s, n) && h_.Key(s, n, copy); }
    bool StartObject() { return enter() && h_.StartObject(); }
    bool StartArray() { return enter() && h_.StartArray(); }
    bool EndObject(rapidjson::SizeType n) {
        --depth_;
        return h_.EndObject(n);
    }
    bool EndArray(rapidjson::SizeType n) {
        --depth_;
        return h_.EndArray(n);
    }

private:
    bool text(const char* s, rapidjson::SizeType n) {
        lone_surrogate = holds_surrogate(s, n);
        return !lone_surrogate;
    }
    bool enter() {
        if (++depth_ <= kMaxDepth) return true;
        too_deep = true;
        return false;
    }
    Handler& h_;
    int depth_ = 0;
};

// Runs RapidJSON's event reader over the text with `handler`, for files too large to build a tree
// of first. A handler stops the reader by returning false after setting its `error`; a number
// beyond a double's range, or nesting deeper than kMaxDepth, stops it too.
template <class Handler>
Result<void> read_events(std::string_view text, Handler& handler) {
    if (auto nul = nul_error(text)) return fail(*nul);
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.data(), text.size());
    DepthLimit<Handler> limited(handler);
    reader.Parse<kParseFlags>(stream, limited);
    if (!reader.HasParseError()) return {};
    if (reader.GetParseErrorCode() != rapidjson::kParseErrorTermination)
        return fail(
            syntax_error(text, reader.GetErrorOffset(), rapidjson::GetParseError_En(reader.GetParseErrorCode())));
    if (limited.too_deep)  // the offset is just past the bracket that went one level too deep
        return fail(syntax_error(text, reader.GetErrorOffset() - 1, kTooDeep));
    if (limited.lone_surrogate)
        return fail(syntax_error(text, reader.GetErrorOffset(),
                                 rapidjson::GetParseError_En(rapidjson::kParseErrorStringUnicodeSurrogateInvalid)));
    if (handler.error) return fail(std::move(*handler.error));
    return fail(syntax_error(text, reader.GetErrorOffset(), "Number too big to be stored in double."));
}

// A set of an object's keys, to find one given twice: a short scan while the object is as small as
// our records are, an open-addressed hash table over one buffer of key bytes once it is not, so a
// hostile object of many keys stays linear and cheap.
class KeySet {
public:
    // False when the key is in the set already.
    bool insert(std::string_view key);
    void clear();

private:
    static constexpr std::size_t kFew = 16;
    struct Entry {
        std::size_t offset, length;
    };
    std::string_view at(const Entry& e) const { return {bytes_.data() + e.offset, e.length}; }
    bool insert_slot(std::size_t hash, std::uint32_t index, std::string_view key);
    void grow();

    std::string bytes_;  // every key, one after the other
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // entry index + 1, 0 for an empty slot; empty while few
    std::vector<std::size_t> hashes_;   // per entry, once there is a table
};

// Numbers as messages quote them, in their shortest form: "64.5", "-1", "3.5e38".
std::string number_text(double v);

// A JSON value's kind as messages name it ("null", "an array", ...).
const char* type_name(rapidjson::Type type);

// One JSON object being read into a record. `open` refuses a non-object and a key given twice.
class Object {
public:
    static Result<Object> open(const Value& v, std::string_view what);

    // The value of a key, or nullptr when the object has no such key.
    const Value* find(std::string_view key) const;
    std::size_t size() const { return v_->MemberCount(); }
    const Value& value() const { return *v_; }

    // Required members of a given type.
    Result<const Value*> required(std::string_view key) const;
    Result<double> f64(std::string_view key) const;
    Result<float> f32(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::string> string(std::string_view key) const;

private:
    explicit Object(const Value* v) : v_(v) {}
    const Value* v_;
};

// Single values; `what` names the value in the error ("width", "x", "an item of \"db\"").
Result<double> as_f64(const Value& v, std::string_view what);
Result<float> as_f32(const Value& v, std::string_view what);
Result<std::uint32_t> as_u32(const Value& v, std::string_view what);
Result<bool> as_bool(const Value& v, std::string_view what);
Result<std::string> as_string(const Value& v, std::string_view what);
Result<Value::ConstArray> as_array(const Value& v, std::string_view what);

// "\"key\"" quoted as it appears in messages.
std::string quoted(std::string_view key);

// The error of a list longer than its readers take.
std::string too_many(std::string_view key, std::size_t most);

// An array of at most `most` records, read one by one; an item's error says which item it was.
template <class T, class F>
Result<std::vector<T>> read_list(const Value& v, std::string_view key, std::size_t most, F read_item) {
    auto items = TRY(as_array(v, quoted(key)));
    if (items.Size() > most) return fail(too_many(key, most));
    std::vector<T> out;
    out.reserve(items.Size());
    for (const auto& item : items) {
        auto value = read_item(item);
        if (!value) return fail(std::move(value).error().context(quoted(key) + " item " + std::to_string(out.size())));
        out.push_back(std::move(*value));
    }
    return out;
}

// Reads a whole file and parses it with `parse`; errors start with the file's path.
template <class T>
Result<T> load_file(const std::filesystem::path& path, Result<T> (*parse)(std::string_view)) {
    auto text = read_text_file(path);
    auto value = text ? parse(*text) : fail(std::move(text).error());
    if (!value) return fail(std::move(value).error().context(path.string()));
    return value;
}

}  // namespace pellumo::json
