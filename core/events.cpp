#include "core/events.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <limits>
#include <memory>
#include <unistd.h>

#include "core/json_read.h"
#include "core/json_write.h"

namespace pellumo {
namespace {

// Asks for huge pages behind a large buffer before it is first written: taking in tens of megabytes
// 4 KiB at a time costs more than reading or writing the log itself on some machines (virtual ones
// above all). Only advice: where the system keeps huge pages off, nothing changes.
void prefer_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (size < 4 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reads "events.json" straight from the parser's events: an hour's log is close to a million
// objects, and building a document tree of them first costs five times the parse itself. The
// rules and messages are those of the other files' readers.
class EventLogReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EventLogReader> {
public:
    EventLog log;
    std::optional<Error> error;

    bool Null() { return scalar(rapidjson::kNullType); }
    bool Bool(bool b) { return scalar(b ? rapidjson::kTrueType : rapidjson::kFalseType); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return json::raw_number(*this, s, n); }
    bool Int64(std::int64_t i) { return scalar(rapidjson::kNumberType, static_cast<double>(i)); }
    bool Uint64(std::uint64_t u) { return scalar(rapidjson::kNumberType, static_cast<double>(u)); }
    bool Double(double d) { return scalar(rapidjson::kNumberType, d); }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        return scalar(rapidjson::kStringType, 0, std::string_view(s, n));
    }
    bool StartObject() { return open(rapidjson::kObjectType); }
    bool StartArray() { return open(rapidjson::kArrayType); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (skip_) return true;
        const std::string_view key(s, n);
        if (!(depth_ == 1 ? root_keys_ : item_keys_).insert(key))
            return stop((depth_ == 1 ? std::string("the pointer log") : item_context() + item_name()) + ": key " +
                        json::quoted(key) + " given twice");
        field_ = Field::Unknown;
        if (depth_ == 1) {
            if (key == "cursor") field_ = Field::Cursor;
            if (key == "clicks") field_ = Field::Clicks;
        } else {
            if (key == "t") field_ = Field::T;
            if (key == "x") field_ = Field::X;
            if (key == "y") field_ = Field::Y;
            if (key == "button" && list_ == Field::Clicks) field_ = Field::Button;
        }
        return true;
    }

private:
    // Where the reader stands: 0 before the log, 1 in the log object, 2 in a list, 3 in an item.
    enum class Field { Unknown, Cursor, Clicks, T, X, Y, Button };

    bool stop(std::string message) {
        error = Error(std::move(message));
        return false;
    }
    std::string item_context() const {
        return json::quoted(list_ == Field::Cursor ? "cursor" : "clicks") + " item " + std::to_string(items_) + ": ";
    }
    const char* item_name() const { return list_ == Field::Cursor ? "a cursor sample" : "a click"; }
    const char* field_name() const {
        switch (field_) {
            case Field::Cursor: return "cursor";
            case Field::Clicks: return "clicks";
            case Field::T: return "t";
            case Field::X: return "x";
            case Field::Y: return "y";
            case Field::Button: return "button";
            case Field::Unknown: break;
        }
        return "";
    }
    bool wrong_type(rapidjson::Type found, const char* expected) {
        const std::string context = depth_ == 3 ? item_context() : "";
        return stop(context + json::quoted(field_name()) + ": expected " + expected + ", found " +
                    json::type_name(found));
    }

    bool open(rapidjson::Type type) {
        if (skip_) {
            ++skip_;
            return true;
        }
        if (depth_ == 0) {
            if (type != rapidjson::kObjectType)
                return stop(std::string("the pointer log: expected an object, found ") + json::type_name(type));
            depth_ = 1;
            return true;
        }
        if (depth_ == 2) {
            if (type != rapidjson::kObjectType)
                return stop(item_context() + item_name() + ": expected an object, found " + json::type_name(type));
            item_keys_.clear();
            item_ = Click{};
            have_ = 0;
            depth_ = 3;
            return true;
        }
        if (field_ == Field::Unknown) {  // the value of a key we don't read
            skip_ = 1;
            return true;
        }
        if (depth_ == 1 && type == rapidjson::kArrayType) {
            list_ = field_;
            items_ = 0;
            depth_ = 2;
            return true;
        }
        return wrong_type(type, depth_ == 1 ? "an array" : field_ == Field::Button ? "a string" : "a number");
    }

    bool close() {
        if (skip_) {
            --skip_;
            return true;
        }
        if (depth_ == 3) {
            const bool click = list_ == Field::Clicks;
            if (const std::size_t most = click ? kMostClicks : kMostPointerSamples; items_ == most)
                return stop(json::too_many(click ? "clicks" : "cursor", most));
            const char* names[] = {"t", "x", "y", "button"};
            for (int i = 0; i < (click ? 4 : 3); ++i)
                if (!(have_ & (1u << i))) return stop(item_context() + "missing key " + json::quoted(names[i]));
            if (click)
                log.clicks.push_back(item_);
            else
                log.cursor.push_back(CursorSample{item_.t, item_.x, item_.y});
            ++items_;
            depth_ = 2;
        } else if (depth_ == 2) {
            (list_ == Field::Cursor ? have_cursor_ : have_clicks_) = true;
            list_ = Field::Unknown;
            depth_ = 1;
        } else if (depth_ == 1) {
            if (!have_cursor_) return stop("missing key \"cursor\"");
            if (!have_clicks_) return stop("missing key \"clicks\"");
            depth_ = 0;
        }
        return true;
    }

    bool scalar(rapidjson::Type type, double number = 0, std::string_view text = {}) {
        if (skip_) return true;
        if (depth_ == 0)
            return stop(std::string("the pointer log: expected an object, found ") + json::type_name(type));
        if (depth_ == 2)
            return stop(item_context() + item_name() + ": expected an object, found " + json::type_name(type));
        if (field_ == Field::Unknown) return true;
        if (depth_ == 1) return wrong_type(type, "an array");
        if (field_ == Field::Button) {
            if (type != rapidjson::kStringType) return wrong_type(type, "a string");
            if (text == "Left")
                item_.button = Button::Left;
            else if (text == "Right")
                item_.button = Button::Right;
            else
                return stop(item_context() + "\"button\": unknown button \"" + std::string(text) +
                            "\", expected \"Left\" or \"Right\"");
            have_ |= 8;
            return true;
        }
        if (type != rapidjson::kNumberType) return wrong_type(type, "a number");
        if (field_ == Field::T) {
            item_.t = number;
            have_ |= 1;
            return true;
        }
        // A position that rounds to infinity at 32 bits would be written back as null and no longer read.
        const auto position = static_cast<float>(number);
        if (std::isinf(position))
            return stop(item_context() + json::quoted(field_name()) + ": " + json::number_text(number) +
                        " is out of range");
        (field_ == Field::X ? item_.x : item_.y) = position;
        have_ |= field_ == Field::X ? 2 : 4;
        return true;
    }

    int depth_ = 0;
    int skip_ = 0;                  // open arrays and objects inside a value we don't read
    Field field_ = Field::Unknown;  // what the last key names
    Field list_ = Field::Unknown;   // the list being read
    std::size_t items_ = 0;         // items read so far in that list
    Click item_;                    // the item being read (a sample uses t, x and y)
    unsigned have_ = 0;             // bits of the item's keys seen: t, x, y, button
    bool have_cursor_ = false, have_clicks_ = false;
    json::KeySet root_keys_, item_keys_;
};

// Reads the log laid out exactly as to_json() writes it, which is every log the program wrote, by a
// plain scan: no parser events, no key sets, no strings. It takes only text that the general reader
// reads to the same value, and gives up at the first byte outside that layout (white space,
// another key order, an integer too long, a fault of any kind): the general reader then reads the
// text from the start, with its rules and its messages.
class WrittenLayout {
public:
    explicit WrittenLayout(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<EventLog> read() {
        EventLog log;
        // About 55 bytes a sample as written: reserve once, so an hour's log does not regrow.
        log.cursor.reserve(static_cast<std::size_t>(end_ - p_) / 40);
        prefer_huge_pages(log.cursor.data(), log.cursor.capacity() * sizeof(CursorSample));
        if (!literal(R"({"cursor":[)")) return std::nullopt;
        if (!literal("]")) {
            do {
                CursorSample s;
                if (!literal(R"({"t":)") || !f64(s.t) || !literal(R"(,"x":)") || !f32(s.x) || !literal(R"(,"y":)") ||
                    !f32(s.y) || !literal("}") || log.cursor.size() == kMostPointerSamples)
                    return std::nullopt;
                log.cursor.push_back(s);
            } while (literal(","));
            if (!literal("]")) return std::nullopt;
        }
        if (!literal(R"(,"clicks":[)")) return std::nullopt;
        if (!literal("]")) {
            do {
                Click c;
                if (!literal(R"({"t":)") || !f64(c.t) || !literal(R"(,"x":)") || !f32(c.x) || !literal(R"(,"y":)") ||
                    !f32(c.y) || !literal(R"(,"button":")"))
                    return std::nullopt;
                if (literal(R"(Left"})"))
                    c.button = Button::Left;
                else if (literal(R"(Right"})"))
                    c.button = Button::Right;
                else
                    return std::nullopt;
                if (log.clicks.size() == kMostClicks) return std::nullopt;
                log.clicks.push_back(c);
            } while (literal(","));
            if (!literal("]")) return std::nullopt;
        }
        // Written for whoever looks at the take, and passed over like any key the reader does not know.
        if (literal(R"(,"dropped_frames":)")) {
            const char* digits = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            const auto count = p_ - digits;
            if (count == 0 || count > 19 || (*digits == '0' && count > 1)) return std::nullopt;
        }
        if (!literal("}")) return std::nullopt;
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
        if (p_ != end_) return std::nullopt;
        return log;
    }

private:
    bool literal(std::string_view s) {
        if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
        p_ += s.size();
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // A number converted as the general reader converts it. Those it might refuse go to it: more
    // than 17 whole digits (it refuses a whole part from 1.8e307 up), an exponent above 308 (it
    // refuses those whatever the digits), and any the exact conversion finds out of range.
    bool f64(double& out) {
        const char* start = p_;
        const bool minus = p_ < end_ && *p_ == '-';
        if (minus) ++p_;
        // The digits as one whole number m (exact while there are at most 19 of them) and the power
        // of ten that scales it.
        std::uint64_t m = 0;
        const char* whole = p_;
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else {
            for (; p_ < end_ && digit(*p_); ++p_) m = m * 10 + static_cast<std::uint64_t>(*p_ - '0');
            if (p_ == whole || p_ - whole > 17) return false;
        }
        long digits = p_ - whole, scale = 0;
        bool integer = true;
        if (p_ < end_ && *p_ == '.') {
            integer = false;
            const char* fraction = ++p_;
            for (; p_ < end_ && digit(*p_); ++p_) m = m * 10 + static_cast<std::uint64_t>(*p_ - '0');
            if (p_ == fraction) return false;
            digits += p_ - fraction;
            scale = -(p_ - fraction);
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            const bool negative = p_ < end_ && *p_ == '-';
            if (p_ < end_ && (*p_ == '-' || *p_ == '+')) ++p_;
            const char* exponent = p_;
            long e = 0;
            for (; p_ < end_ && digit(*p_); ++p_) {
                e = std::min(e * 10 + (*p_ - '0'), 100000L);
                if (e > 308 && !negative) return false;
            }
            if (p_ == exponent) return false;
            scale += negative ? -e : e;
        }
        if (integer) {
            // Through a 64-bit whole number, which leaves "-0" a plain 0.
            out = m == 0 ? 0.0 : minus ? -static_cast<double>(m) : static_cast<double>(m);
            return true;
        }
        // Digits and a power of ten that a double holds exactly give the correctly rounded value
        // in one operation: the exact conversion's result, at a fraction of its cost.
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if (digits <= 19 && m <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
            double d = static_cast<double>(m);
            d = scale < 0 ? d / kPowers[-scale] : d * kPowers[scale];
            out = minus ? -d : d;
            return true;
        }
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
#if !defined(_LIBCPP_VERSION)
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc() && end == p_;
#else
        const auto number = json::read_number(text);
        if (!number) return false;
        out = number->d;
        return true;
#endif
    }

    // A position that rounds to infinity at 32 bits is an error the general reader words.
    bool f32(float& out) {
        double d;
        if (!f64(d)) return false;
        out = static_cast<float>(d);
        return !std::isinf(out);
    }

    const char* p_;
    const char* end_;
};

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    // Read straight into a string of the file's size (and one byte more, to meet the end): an
    // hour's pointer log is tens of megabytes, which growing a buffer would copy twice over.
    struct stat st {};
    const std::size_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    std::string text;
    bool end = false;
    int err = 0;
    while (!end && err == 0) {
        const std::size_t kept = text.size();
        const std::size_t room = kept == 0 && size > 0 ? size + 1 : std::max(2 * kept, std::size_t{1} << 16);
        text.resize_and_overwrite(room, [&](char* buf, std::size_t n) {
            prefer_huge_pages(buf + kept, n - kept);
            std::size_t length = kept;
            while (length < n) {
                const ssize_t got = ::read(fd, buf + length, n - length);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) err = errno;
                if (got <= 0) {
                    end = got == 0;
                    break;
                }
                length += static_cast<std::size_t>(got);
            }
            return length;
        });
    }
    ::close(fd);
    if (err != 0) return fail(errno_text(err));
    return text;
}

// The text goes to a temporary file beside the target that is flushed and then renamed over it, so
// a crash or a full disk leaves either the old file or the new one, never a truncated one.
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text, std::filesystem::perms mode) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    const auto bits = static_cast<mode_t>(mode);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits);
    if (fd < 0) return fail(errno_text(errno));
    // A temporary file left by a crash keeps its own mode when opened again.
    if (::fchmod(fd, bits) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(errno_text(err));
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(errno_text(err));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(errno_text(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(errno_text(err));
    }
    return {};
}

Result<EventLog> EventLog::parse(std::string_view text) {
    if (auto log = WrittenLayout(text).read()) return std::move(*log);
    return parse_general(text);
}

Result<EventLog> EventLog::parse_general(std::string_view text) {
    EventLogReader reader;
    TRY(json::read_events(text, reader));
    return std::move(reader.log);
}

Result<EventLog> EventLog::load(const std::filesystem::path& path) { return json::load_file(path, &EventLog::parse); }

EventLog EventLog::load_or_empty(const std::filesystem::path& path) { return load(path).value_or(EventLog{}); }

std::string EventLog::to_json() const {
    // Written straight into one buffer no log can outgrow: an hour's log is close to a million
    // records, and a general writer's bookkeeping for every value would cost more than the digits.
    constexpr std::size_t kSample = 24 + 3 * json::kMaxFloatText, kClick = kSample + 24;
    std::string out;
    out.resize_and_overwrite(64 + kSample * cursor.size() + kClick * clicks.size(), [&](char* buf, std::size_t n) {
        prefer_huge_pages(buf, n);
        char* p = buf;
        const auto put = [&p](std::string_view s) {
            std::memcpy(p, s.data(), s.size());
            p += s.size();
        };
        put(R"({"cursor":[)");
        for (std::size_t i = 0; i < cursor.size(); ++i) {
            if (i > 0) *p++ = ',';
            put(R"({"t":)");
            p = json::write_f64(p, cursor[i].t);
            put(R"(,"x":)");
            p = json::write_f32(p, cursor[i].x);
            put(R"(,"y":)");
            p = json::write_f32(p, cursor[i].y);
            *p++ = '}';
        }
        put(R"(],"clicks":[)");
        for (std::size_t i = 0; i < clicks.size(); ++i) {
            if (i > 0) *p++ = ',';
            put(R"({"t":)");
            p = json::write_f64(p, clicks[i].t);
            put(R"(,"x":)");
            p = json::write_f32(p, clicks[i].x);
            put(R"(,"y":)");
            p = json::write_f32(p, clicks[i].y);
            put(clicks[i].button == Button::Left ? R"(,"button":"Left"})" : R"(,"button":"Right"})");
        }
        *p++ = ']';
        if (dropped_frames > 0) {
            put(R"(,"dropped_frames":)");
            p = std::to_chars(p, p + 24, dropped_frames).ptr;
        }
        *p++ = '}';
        return static_cast<std::size_t>(p - buf);
    });
    return out;
}

Result<Loudness> Loudness::parse(std::string_view text) {
    auto doc = TRY(json::parse(text));
    auto o = TRY(json::Object::open(doc.root(), "the sound level track"));
    Loudness l;
    l.window = TRY(o.f64("window"));
    auto levels = TRY(json::as_array(*TRY(o.required("db")), "\"db\""));
    if (levels.Size() > kMostLevels) return fail(json::too_many("db", kMostLevels));
    l.db.reserve(levels.Size());
    for (const auto& v : levels) l.db.push_back(TRY(json::as_f32(v, "\"db\" item " + std::to_string(l.db.size()))));
    return l;
}

Result<Loudness> Loudness::load(const std::filesystem::path& path) { return json::load_file(path, &Loudness::parse); }

Result<void> Loudness::save(const std::filesystem::path& path) const {
    auto written = write_text_file(path, to_json());
    if (!written) return fail(std::move(written).error().context(path.string()));
    return {};
}

Result<void> check_writable(const std::filesystem::path& file) {
    // write_text_file makes a new file beside it and renames it over: the folder must take new files.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return fail(Error(errno_text(errno)).context("Can't write " + file.string()));
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec))
        return fail(Error(errno_text(EISDIR)).context("Can't write " + file.string()));
    return {};
}

std::string Loudness::to_json() const {
    json::Writer w;
    w.buffer().reserve(12 * db.size() + 32);
    w.begin_object();
    w.key("window"), w.f64(window);
    w.key("db");
    w.begin_array();
    // A level that is not a number (the sound held a non-finite sample) is written as the quietest
    // level, which the reader takes, rather than as null, which would lose the whole track.
    for (float v : db) w.f32(std::isfinite(v) ? v : kQuietestLevel);
    w.end_array();
    w.end_object();
    return w.take();
}

std::optional<Point> pointer_at(std::span<const CursorSample> samples, double t) {
    if (samples.empty()) return std::nullopt;
    const auto k = static_cast<std::size_t>(
        std::upper_bound(samples.begin(), samples.end(), t, [](double t, const CursorSample& s) { return t < s.t; }) -
        samples.begin());
    if (k == 0) return Point{samples.front().x, samples.front().y};
    if (k == samples.size()) return Point{samples.back().x, samples.back().y};
    const auto& a = samples[k - 1];
    const auto& b = samples[k];
    const auto f = static_cast<float>((t - a.t) / (b.t - a.t));
    return Point{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
}

}  // namespace pellumo
