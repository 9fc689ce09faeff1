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

#include "core/error.h"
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

// Runs RapidJSON's event reader over the text with `handler`, for files too large to build a tree
// of first. A handler stops the reader by returning false after setting its `error`; a number
// beyond a double's range stops it too.
template <class Handler>
Result<void> read_events(std::string_view text, Handler& handler) {
    if (auto nul = nul_error(text)) return fail(*nul);
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.data(), text.size());
    reader.Parse<kParseFlags>(stream, handler);
    if (!reader.HasParseError()) return {};
    if (reader.GetParseErrorCode() != rapidjson::kParseErrorTermination)
        return fail(syntax_error(text, reader.GetErrorOffset(), rapidjson::GetParseError_En(reader.GetParseErrorCode())));
    if (handler.error) return fail(std::move(*handler.error));
    return fail(syntax_error(text, reader.GetErrorOffset(), "Number too big to be stored in double."));
}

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

// An array of records read one by one; an item's error says which item it was.
template <class T, class F>
Result<std::vector<T>> read_list(const Value& v, std::string_view key, F read_item) {
    auto items = TRY(as_array(v, quoted(key)));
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
