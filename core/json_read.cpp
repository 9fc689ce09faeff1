#include "core/json_read.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <rapidjson/error/en.h>

namespace pellumo::json {
namespace {

constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;

std::string place(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

const char* type_name(const Value& v) {
    switch (v.GetType()) {
        case rapidjson::kNullType: return "null";
        case rapidjson::kFalseType:
        case rapidjson::kTrueType: return "a boolean";
        case rapidjson::kObjectType: return "an object";
        case rapidjson::kArrayType: return "an array";
        case rapidjson::kStringType: return "a string";
        case rapidjson::kNumberType: return "a number";
    }
    return "a value";
}

Error wrong_type(const Value& v, std::string_view what, std::string_view expected) {
    return Error(std::string(what) + ": expected " + std::string(expected) + ", found " + type_name(v));
}

}  // namespace

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

Result<Document> parse(std::string_view text) {
    // RapidJSON reads a NUL as the end of the text, which would hide whatever follows it.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(place(text, nul) + ": unexpected NUL byte");
    auto doc = std::make_shared<rapidjson::Document>();
    rapidjson::MemoryStream stream(text.data(), text.size());
    doc->ParseStream<kFlags>(stream);
    if (doc->HasParseError())
        return fail(place(text, doc->GetErrorOffset()) + ": " + rapidjson::GetParseError_En(doc->GetParseError()));
    Document out;
    out.doc_ = std::move(doc);
    return out;
}

Result<Object> Object::open(const Value& v, std::string_view what) {
    if (!v.IsObject()) return fail(wrong_type(v, what, "an object"));
    // Records have a handful of keys, so a pairwise check is cheapest.
    for (auto a = v.MemberBegin(); a != v.MemberEnd(); ++a)
        for (auto b = v.MemberBegin(); b != a; ++b)
            if (a->name.GetStringLength() == b->name.GetStringLength() &&
                std::memcmp(a->name.GetString(), b->name.GetString(), a->name.GetStringLength()) == 0)
                return fail(std::string(what) + ": key " +
                            quoted({a->name.GetString(), a->name.GetStringLength()}) + " given twice");
    return Object(&v);
}

const Value* Object::find(std::string_view key) const {
    for (auto m = v_->MemberBegin(); m != v_->MemberEnd(); ++m)
        if (std::string_view(m->name.GetString(), m->name.GetStringLength()) == key) return &m->value;
    return nullptr;
}

Result<const Value*> Object::required(std::string_view key) const {
    if (const Value* v = find(key)) return v;
    return fail("missing key " + quoted(key));
}

Result<double> Object::f64(std::string_view key) const { return as_f64(*TRY(required(key)), quoted(key)); }
Result<float> Object::f32(std::string_view key) const { return as_f32(*TRY(required(key)), quoted(key)); }
Result<std::uint32_t> Object::u32(std::string_view key) const { return as_u32(*TRY(required(key)), quoted(key)); }
Result<bool> Object::boolean(std::string_view key) const { return as_bool(*TRY(required(key)), quoted(key)); }
Result<std::string> Object::string(std::string_view key) const {
    return as_string(*TRY(required(key)), quoted(key));
}

Result<double> as_f64(const Value& v, std::string_view what) {
    if (!v.IsNumber()) return fail(wrong_type(v, what, "a number"));
    return v.GetDouble();
}

Result<float> as_f32(const Value& v, std::string_view what) {
    if (!v.IsNumber()) return fail(wrong_type(v, what, "a number"));
    // A number past the 32-bit range would become infinite, be written back as null and leave a
    // file that no longer reads.
    const double d = v.GetDouble();
    if (std::fabs(d) > std::numeric_limits<float>::max())
        return fail(std::string(what) + ": " + std::to_string(d) + " is out of range");
    return static_cast<float>(d);
}

Result<std::uint32_t> as_u32(const Value& v, std::string_view what) {
    if (!v.IsUint()) {
        if (v.IsNumber())
            return fail(std::string(what) + ": expected a whole number from 0 to 4294967295, found " +
                        std::to_string(v.GetDouble()));
        return fail(wrong_type(v, what, "a whole number"));
    }
    return v.GetUint();
}

Result<bool> as_bool(const Value& v, std::string_view what) {
    if (!v.IsBool()) return fail(wrong_type(v, what, "true or false"));
    return v.GetBool();
}

Result<std::string> as_string(const Value& v, std::string_view what) {
    if (!v.IsString()) return fail(wrong_type(v, what, "a string"));
    return std::string(v.GetString(), v.GetStringLength());
}

Result<Value::ConstArray> as_array(const Value& v, std::string_view what) {
    if (!v.IsArray()) return fail(wrong_type(v, what, "an array"));
    return v.GetArray();
}

}  // namespace pellumo::json
