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
