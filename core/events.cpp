#include "core/events.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <unistd.h>

#include "core/json_read.h"
#include "core/json_write.h"

namespace pellumo {
namespace {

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
        return stop(context + json::quoted(field_name()) + ": expected " + expected + ", found " + json::type_name(found));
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
        if (depth_ == 0) return stop(std::string("the pointer log: expected an object, found ") + json::type_name(type));
        if (depth_ == 2) return stop(item_context() + item_name() + ": expected an object, found " + json::type_name(type));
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
            return stop(item_context() + json::quoted(field_name()) + ": " + json::number_text(number) + " is out of range");
        (field_ == Field::X ? item_.x : item_.y) = position;
        have_ |= field_ == Field::X ? 2 : 4;
        return true;
    }

    int depth_ = 0;
    int skip_ = 0;              // open arrays and objects inside a value we don't read
    Field field_ = Field::Unknown;  // what the last key names
    Field list_ = Field::Unknown;   // the list being read
    std::size_t items_ = 0;     // items read so far in that list
    Click item_;                // the item being read (a sample uses t, x and y)
    unsigned have_ = 0;         // bits of the item's keys seen: t, x, y, button
    bool have_cursor_ = false, have_clicks_ = false;
    json::KeySet root_keys_, item_keys_;
};

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return fail(errno_text(errno));
    std::string text;
    char buf[1 << 16];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) text.append(buf, n);
    if (std::ferror(f.get())) return fail(errno_text(errno));
    return text;
}

// The text goes to a temporary file beside the target that is flushed and then renamed over it, so
// a crash or a full disk leaves either the old file or the new one, never a truncated one.
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_text(errno));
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
    EventLogReader reader;
    TRY(json::read_events(text, reader));
    return std::move(reader.log);
}

Result<EventLog> EventLog::load(const std::filesystem::path& path) { return json::load_file(path, &EventLog::parse); }

EventLog EventLog::load_or_empty(const std::filesystem::path& path) { return load(path).value_or(EventLog{}); }

std::string EventLog::to_json() const {
    json::Writer w;
    // About 40 bytes a sample: reserve once so an hour-long log is written without regrowing.
    w.buffer().reserve(48 * cursor.size() + 64 * clicks.size() + 32);
    w.begin_object();
    w.key("cursor");
    w.begin_array();
    for (const auto& s : cursor) {
        w.begin_object();
        w.key("t"), w.f64(s.t);
        w.key("x"), w.f32(s.x);
        w.key("y"), w.f32(s.y);
        w.end_object();
    }
    w.end_array();
    w.key("clicks");
    w.begin_array();
    for (const auto& c : clicks) {
        w.begin_object();
        w.key("t"), w.f64(c.t);
        w.key("x"), w.f32(c.x);
        w.key("y"), w.f32(c.y);
        w.key("button"), w.string(c.button == Button::Left ? "Left" : "Right");
        w.end_object();
    }
    w.end_array();
    if (dropped_frames > 0) w.key("dropped_frames"), w.u64(dropped_frames);
    w.end_object();
    return w.take();
}

Result<Loudness> Loudness::parse(std::string_view text) {
    auto doc = TRY(json::parse(text));
    auto o = TRY(json::Object::open(doc.root(), "the sound level track"));
    Loudness l;
    l.window = TRY(o.f64("window"));
    auto levels = TRY(json::as_array(*TRY(o.required("db")), "\"db\""));
    l.db.reserve(levels.Size());
    for (const auto& v : levels) l.db.push_back(TRY(json::as_f32(v, "\"db\" item " + std::to_string(l.db.size()))));
    return l;
}

Result<Loudness> Loudness::load(const std::filesystem::path& path) { return json::load_file(path, &Loudness::parse); }

Result<void> Loudness::save(const std::filesystem::path& path) const { return write_text_file(path, to_json()); }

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
