/*
 * Reads JSON text into a tree, and typed values out of that tree, with errors naming the key or
 * the line and column. parse runs read_events with a DocumentBuilder that forwards each event to a
 * rapidjson::Document, and each number arrives as text and goes through read_number. Object::open
 * then refuses a non-object or a key given twice, by pairwise checks for small objects and a
 * KeySet for large ones, and the as_ functions check each value's type and range.
 */
#include "core/json_read.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/json_write.h"

namespace pellumo::json {
namespace {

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

}  // namespace

const char* type_name(rapidjson::Type type) {
    switch (type) {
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

namespace {

Error wrong_type(const Value& v, std::string_view what, std::string_view expected) {
    return Error(std::string(what) + ": expected " + std::string(expected) + ", found " + type_name(v.GetType()));
}

}  // namespace

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

std::string too_many(std::string_view key, std::size_t most) {
    return quoted(key) + ": more than " + std::to_string(most) + " items, more than any take holds";
}

Error syntax_error(std::string_view text, std::size_t offset, const char* what) {
    return Error(place(text, offset) + ": " + what);
}

// Only the first NUL is reported, at its line and column.
std::optional<Error> nul_error(std::string_view text) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return Error(place(text, nul) + ": unexpected NUL byte");
    return std::nullopt;
}

// Text without a dot or exponent tries the integer kinds; everything else, and an integer past 64
// bits, becomes a double. When from_chars reports the double out of range, the decimal place of
// the first nonzero digit plus the exponent tells a huge value, which is refused, from a tiny one,
// which reads as zero.
std::optional<Number> read_number(std::string_view text) {
    const char* s = text.data();
    const char* end = s + text.size();
    const char* exp = std::find_if(s, end, [](char c) { return c == 'e' || c == 'E'; });
    // A leading minus is tried only as int64 and anything else only as uint64, so 4294967296 comes
    // out as Uint.
    if (exp == end && std::find(s, end, '.') == end) {
        Number n{Number::Kind::Int};
        if (*s == '-' && std::from_chars(s, end, n.i).ec == std::errc()) return n;
        n.kind = Number::Kind::Uint;
        if (*s != '-' && std::from_chars(s, end, n.u).ec == std::errc()) return n;
    }
    Number n{Number::Kind::Double};
    if (std::from_chars(s, end, n.d).ec == std::errc()) return n;
    // Out of range: is the first significant digit above or below the units?
    long e = 0;
    if (exp != end) {
        // Skips a '+' after the e, which from_chars does not take.
        const char* digits = exp + 1 + (exp[1] == '+');
        // An exponent too long for a long counts as ±2^40 by its sign, beyond any double either
        // way.
        if (std::from_chars(digits, end, e).ec != std::errc()) e = *digits == '-' ? -(1L << 40) : (1L << 40);
    }
    const char* dot = std::find(s, exp, '.');
    const char* first = std::find_if(s, exp, [](char c) { return c >= '1' && c <= '9'; });
    // The power of ten of the first nonzero digit. "123.4" gives 3 - 0 - 1 = 2, and "0.005" gives
    // -(4 - 1) = -3. With no dot, `dot` is `exp`, so "12e400" gives 1, and 1 + 400 > 0 refuses it.
    const long position = first < dot ? dot - first - 1 : -(first - dot);
    // `first != exp` lets a mantissa of only zeros read as zero, whatever its exponent.
    if (first != exp && position + e > 0) return std::nullopt;
    // The sign stays: "-1e-400" reads as -0.0.
    n.d = *s == '-' ? -0.0 : 0.0;
    return n;
}

namespace {

// Builds a Document from the reader's events with our number conversion.
class DocumentBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DocumentBuilder> {
public:
    explicit DocumentBuilder(rapidjson::Document& doc) : doc_(doc) {}
    std::optional<Error> error;  // never set: the tree takes any well-formed document

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int64(std::int64_t i) { return doc_.Int64(i); }
    bool Uint64(std::uint64_t u) { return doc_.Uint64(u); }
    bool Double(double d) { return doc_.Double(d); }
    // kParseNumbersAsStringsFlag makes every number arrive here as text. raw_number turns it into
    // an Int64, Uint64 or Double event, or returns false for a number past a double's range, which
    // stops the reader.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return raw_number(*this, s, n); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
    bool StartObject() { return doc_.StartObject(); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
    bool EndObject(rapidjson::SizeType n) { return doc_.EndObject(n); }
    bool StartArray() { return doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { return doc_.EndArray(n); }

private:
    rapidjson::Document& doc_;
};

}  // namespace

// Populate runs the lambda, whose result says whether the events built a whole document. `read`
// lives outside the lambda so its error, with line and column, becomes parse's own.
Result<Document> parse(std::string_view text) {
    auto doc = std::make_shared<rapidjson::Document>();
    DocumentBuilder builder(*doc);
    Result<void> read;
    auto run = [&](rapidjson::Document&) {
        read = read_events(text, builder);
        return read.has_value();
    };
    doc->Populate(run);
    if (!read) return fail(std::move(read).error());
    Document out;
    out.doc_ = std::move(doc);
    return out;
}

// While slots_ is empty, each key is compared with all keys before it; the seventeenth key, past
// kFew, builds the table. After that each key is hashed once and its hash kept, and the table is
// rebuilt once entries pass half the slots, so a probe always finds an empty slot.
bool KeySet::insert(std::string_view key) {
    if (slots_.empty()) {
        for (const Entry& e : entries_)
            if (at(e) == key) return false;
        entries_.push_back({bytes_.size(), key.size()});
        bytes_.append(key);
        if (entries_.size() > kFew) grow();
        return true;
    }
    const std::size_t hash = std::hash<std::string_view>{}(key);
    if (!insert_slot(hash, static_cast<std::uint32_t>(entries_.size()), key)) return false;
    entries_.push_back({bytes_.size(), key.size()});
    bytes_.append(key);
    hashes_.push_back(hash);
    if (2 * entries_.size() > slots_.size()) grow();
    return true;
}

// Places entry `index` with `key` by linear probing; false when an equal key is there already.
bool KeySet::insert_slot(std::size_t hash, std::uint32_t index, std::string_view key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots_[i] == 0) {
            slots_[i] = index + 1;
            return true;
        }
        const std::uint32_t other = slots_[i] - 1;
        if (hashes_[other] == hash && at(entries_[other]) == key) return false;
    }
}

// hashes_ falls short of entries_ only on the first grow, when the few keys were kept without
// hashes. The table is rebuilt at four times the entries, at least 64, rounded up to a power of
// two: 17 keys give 128 slots, and the next grow comes at 65 keys with 512.
void KeySet::grow() {
    if (hashes_.size() < entries_.size()) {
        hashes_.clear();
        for (const Entry& e : entries_) hashes_.push_back(std::hash<std::string_view>{}(at(e)));
    }
    slots_.assign(std::bit_ceil(std::max<std::size_t>(64, 4 * entries_.size())), 0);  // a power of two for the mask
    for (std::uint32_t i = 0; i < entries_.size(); ++i) insert_slot(hashes_[i], i, at(entries_[i]));
}

// Dropping the table too sends the next keys back to the short scan.
void KeySet::clear() {
    bytes_.clear();
    entries_.clear();
    if (!slots_.empty()) {
        slots_.clear();
        hashes_.clear();
    }
}

// Whole values under 1e15 in size print as integers: 64.0 as "64", 1e7 as "10000000", -0.0 as "0".
// That bound also keeps the cast within int64. Fractions, larger values, NaN and infinity go to
// append_f64.
std::string number_text(double v) {
    std::string out;
    // A whole number reads best without the ".0" the files give it.
    if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v)).ptr);
        return out;
    }
    append_f64(out, v);
    return out;
}

Result<Object> Object::open(const Value& v, std::string_view what) {
    if (!v.IsObject()) return fail(wrong_type(v, what, "an object"));
    const auto given_twice = [&](const Value& name) {
        return fail(std::string(what) + ": key " + quoted({name.GetString(), name.GetStringLength()}) + " given twice");
    };
    // Records have a handful of keys, for which a pairwise check is cheapest; a hostile object of
    // thousands goes through a hash set.
    if (v.MemberCount() <= 16) {
        // Lengths are compared before bytes, and memcmp over the length also holds for keys with
        // an escaped NUL inside; 16 keys take at most 120 comparisons.
        for (auto a = v.MemberBegin(); a != v.MemberEnd(); ++a)
            for (auto b = v.MemberBegin(); b != a; ++b)
                if (a->name.GetStringLength() == b->name.GetStringLength() &&
                    std::memcmp(a->name.GetString(), b->name.GetString(), a->name.GetStringLength()) == 0)
                    return given_twice(a->name);
        return Object(&v);
    }
    KeySet seen;
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
        if (!seen.insert({m->name.GetString(), m->name.GetStringLength()})) return given_twice(m->name);
    return Object(&v);
}

// Returns the first member of that name; open has refused duplicates, so it is the only one.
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
Result<std::string> Object::string(std::string_view key) const { return as_string(*TRY(required(key)), quoted(key)); }

Result<double> as_f64(const Value& v, std::string_view what) {
    if (!v.IsNumber()) return fail(wrong_type(v, what, "a number"));
    return v.GetDouble();
}

Result<float> as_f32(const Value& v, std::string_view what) {
    if (!v.IsNumber()) return fail(wrong_type(v, what, "a number"));
    // A number that rounds to infinity at 32 bits would be written back as null and leave a file
    // that no longer reads; anything that rounds to a finite value, the largest one included, reads.
    const double d = v.GetDouble();
    // 3.4028236e38 becomes infinity here and is refused as "\"x\": 3.4028236e38 is out of range";
    // 1e-50 becomes 0 and reads.
    const auto f = static_cast<float>(d);
    if (std::isinf(f)) return fail(std::string(what) + ": " + number_text(d) + " is out of range");
    return f;
}

Result<std::uint32_t> as_u32(const Value& v, std::string_view what) {
    if (v.IsUint()) return v.GetUint();
    if (!v.IsNumber()) return fail(wrong_type(v, what, "a whole number"));
    // A whole value written as a float ("64.0", "1e3") is a whole number all the same.
    const double d = v.GetDouble();
    // Only a double can pass here. -1 held as Int64 and 4294967296 held as Uint64 fall to the
    // error, while -0.0 passes because -0.0 >= 0 holds, and it reads as 0.
    if (v.IsDouble() && d >= 0 && d <= 4294967295.0 && d == std::trunc(d)) return static_cast<std::uint32_t>(d);
    const std::string found = v.IsInt64()    ? std::to_string(v.GetInt64())
                              : v.IsUint64() ? std::to_string(v.GetUint64())
                                             : number_text(d);
    return fail(std::string(what) + ": expected a whole number from 0 to 4294967295, found " + found);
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
