/*
 * A sampler thread polls a PointerReader each tick, logging a position only when it changes and a
 * press only on a button's down edge. Each record can also go to a journal, which batches records
 * and appends them every half second to a file it holds under an exclusive flock. Another process
 * can then tell a running recording's journal from one left behind, and read it back.
 * build_event_log turns the raw log into take time, with the pauses taken out.
 */
#include "capture/pointer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

namespace pellumo {

namespace {

constexpr std::string_view kJournalHeader = "pellumo pointer journal 1\n";

std::int64_t instant_ns(Instant t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// to_chars writes the shortest text that reads back as the same double, so positions survive the
// journal exactly.
void put(std::string& out, double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out += ' ';
    out.append(buf, end);
}
void put(std::string& out, std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out += ' ';
    out.append(buf, end);
}

// The space-separated numbers of one line, each read whole.
template <class T>
bool take(std::string_view& line, T& v) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // The token runs to the next space or the line's end and must parse in full, so a trailing
    // letter or an empty token fails.
    const std::size_t n = std::min(line.find(' '), line.size());
    auto [end, ec] = std::from_chars(line.data(), line.data() + n, v);
    if (ec != std::errc{} || end != line.data() + n) return false;
    line.remove_prefix(n);
    return true;
}

}  // namespace

Result<std::unique_ptr<PointerJournal>> PointerJournal::create(const std::filesystem::path& path,
                                                               const MonitorRect& monitor) {
    // O_TRUNC drops any earlier journal at the path, and O_APPEND puts every write at the end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Can't create \"" + path.string() + "\": " + errno_text(errno));
    // The lock goes with the process, however it ends: a journal nobody holds is a take to recover.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first because close may change it.
        const int err = errno;
        ::close(fd);
        return fail("Can't lock \"" + path.string() + "\": " + errno_text(err));
    }
    auto journal = std::unique_ptr<PointerJournal>(new PointerJournal(fd));
    // The monitor line goes out at once, so even a journal with no samples names its monitor,
    // which the reader requires.
    std::string head(kJournalHeader);
    head += "monitor";
    put(head, std::int64_t(monitor.left));
    put(head, std::int64_t(monitor.top));
    put(head, std::int64_t(monitor.width));
    put(head, std::int64_t(monitor.height));
    head += '\n';
    journal->write_out(head);
    return journal;
}

PointerJournal::~PointerJournal() { ::close(fd_); }

// Retries partial writes and EINTR. The text is cleared either way, so lines that failed to write
// are not tried again by a later flush.
void PointerJournal::write_out(std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a full disk: the journal simply ends here
        rest.remove_prefix(std::size_t(n));
    }
    text.clear();
}

// Written at once while samples noted earlier still wait in pending_, so this line can land before
// them; the reader does not depend on that order.
void PointerJournal::note_first_frame(Instant at) {
    std::lock_guard lock(mutex_);
    std::string line = "first";
    put(line, instant_ns(at));
    line += '\n';
    write_out(line);
}

void PointerJournal::note_pause(const Pause& pause) {
    std::lock_guard lock(mutex_);
    // What was sampled before goes first, so the journal stays in the order of time.
    write_out(pending_);
    // A pause with an end writes a resume line at that end, and one without writes a pause line at
    // its start, so a pause noted open and then closed gives both lines.
    std::string line = pause.to ? "resume" : "pause";
    put(line, instant_ns(pause.to.value_or(pause.from)));
    line += '\n';
    write_out(line);
}

void PointerJournal::note(const RawSample& s) {
    std::lock_guard lock(mutex_);
    pending_ += 's';
    put(pending_, instant_ns(s.t));
    put(pending_, s.x);
    put(pending_, s.y);
    pending_ += '\n';
}

void PointerJournal::note(const RawClick& c) {
    std::lock_guard lock(mutex_);
    pending_ += 'c';
    put(pending_, instant_ns(c.t));
    put(pending_, c.x);
    put(pending_, c.y);
    pending_ += c.button == Button::Left ? " L\n" : " R\n";
}

void PointerJournal::flush() {
    std::lock_guard lock(mutex_);
    write_out(pending_);
}

Result<PointerJournalContents> read_pointer_journal(const std::filesystem::path& path) {
    auto text = TRY(read_text_file(path));
    if (!std::string_view(text).starts_with(kJournalHeader))
        return fail("\"" + path.string() + "\" is not a pointer journal");
    PointerJournalContents out;
    bool have_monitor = false;
    std::string_view rest = std::string_view(text).substr(kJournalHeader.size());
    auto at = [](std::int64_t ns) { return Instant(std::chrono::nanoseconds(ns)); };
    while (true) {
        const std::size_t end = rest.find('\n');
        // A last line without its newline, a record cut short by a kill, is dropped.
        if (end == std::string_view::npos) break;  // cut short by the end of the file
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        // The kind is the first word; an unknown kind, or a line whose numbers don't parse, is
        // skipped rather than treated as an error.
        const std::size_t space = std::min(line.find(' '), line.size());
        const std::string_view kind = line.substr(0, space);
        line.remove_prefix(space);
        std::int64_t ns = 0;
        double x = 0, y = 0;
        if (kind == "monitor") {
            std::int64_t l = 0, t = 0, w = 0, h = 0;
            // Only a positive size counts, and a later monitor line replaces an earlier one.
            if (take(line, l) && take(line, t) && take(line, w) && take(line, h) && w > 0 && h > 0) {
                out.monitor = MonitorRect{std::int32_t(l), std::int32_t(t), std::uint32_t(w), std::uint32_t(h)};
                have_monitor = true;
            }
        } else if (kind == "first") {
            if (take(line, ns) && !out.first_frame) out.first_frame = at(ns);
        } else if (kind == "pause") {
            // A pause opens only when none is open, and a resume closes only an open one, so pause
            // 50, resume 70, pause 90 reads as a pause from 50 to 70 and an open one from 90.
            if (take(line, ns) && (out.pauses.empty() || out.pauses.back().to))
                out.pauses.push_back({at(ns), std::nullopt});
        } else if (kind == "resume") {
            if (take(line, ns) && !out.pauses.empty() && !out.pauses.back().to) out.pauses.back().to = at(ns);
        } else if (kind == "s") {
            if (take(line, ns) && take(line, x) && take(line, y)) out.raw.samples.push_back({at(ns), x, y});
        } else if (kind == "c") {
            if (take(line, ns) && take(line, x) && take(line, y)) {
                while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
                if (line == "L" || line == "R")
                    out.raw.clicks.push_back({at(ns), x, y, line == "L" ? Button::Left : Button::Right});
            }
        }
    }
    // A file with no valid monitor line is an error, even if it holds samples.
    if (!have_monitor) return fail("\"" + path.string() + "\" names no monitor");
    return out;
}

bool pointer_journal_in_use(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The recorder holds LOCK_EX, so this shared lock fails with EWOULDBLOCK while it runs, even
    // within the same process, since flock locks belong to the open file. A missing file counts as
    // not in use, and a lock that succeeds is ended by close.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

PointerSampler::PointerSampler(std::unique_ptr<PointerReader> reader, std::shared_ptr<PointerJournal> journal,
                               bool drop_own_clicks)
    : reader_(std::move(reader)), journal_(std::move(journal)), drop_own_clicks_(drop_own_clicks) {
    thread_ = std::thread([this] { run(); });
}

PointerSampler::~PointerSampler() {
    raise_stop();
    if (thread_.joinable()) thread_.join();
}

// Only joins: the caller must call raise_stop first or this blocks for good. The log is moved out.
RawPointerLog PointerSampler::wait() {
    if (thread_.joinable()) thread_.join();
    return std::move(log_);
}

void PointerSampler::run() {
    pthread_setname_np(pthread_self(), "pellumo-pointer");
    std::optional<std::pair<double, double>> last;
    bool was_down[2] = {false, false};
    Instant next_flush = std::chrono::steady_clock::now() + kJournalPeriod;
    while (!stop_.load()) {
        const Instant now = std::chrono::steady_clock::now();
        // A missing reader or a failed read leaves the button states as they were until the next
        // tick.
        if (auto p = reader_ ? reader_->read() : std::nullopt) {
            if (!last || last->first != p->x || last->second != p->y) {
                log_.samples.push_back({now, p->x, p->y});
                if (journal_) journal_->note(log_.samples.back());
                last = {p->x, p->y};
            }
            const bool down[2] = {p->left, p->right};
            // A press on the program's own window or tray menu is the user working the recorder: asked only when
            // a button goes down, so a still pointer costs nothing more.
            std::optional<bool> own;
            for (int b = 0; b < 2; ++b) {
                // A click is a down edge, down now and up on the previous successful read, so a
                // held button counts once.
                if (down[b] && !was_down[b]) {
                    // With drop_own_clicks_ false the window is never asked; otherwise it is asked
                    // at most once a tick, even when both buttons went down.
                    if (!own) own = drop_own_clicks_ && reader_->over_own_window();
                    if (!*own) {
                        log_.clicks.push_back({now, p->x, p->y, b == 0 ? Button::Left : Button::Right});
                        if (journal_) journal_->note(log_.clicks.back());
                    }
                }
                was_down[b] = down[b];
            }
        }
        // Flushes when the clock passes the period, not after a count of ticks.
        if (journal_ && now >= next_flush) {
            journal_->flush();
            next_flush = now + kJournalPeriod;
        }
        std::this_thread::sleep_for(kPointerTick);
    }
    if (journal_) journal_->flush();
}

double seconds_between(Instant from, Instant to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    // Whole seconds and the rest are converted apart, so the fraction keeps nanosecond precision:
    // 2'500'000'001 ns gives 2 + 0.500000001, and -1'500'000'000 ns gives -1 + -0.5, as / and %
    // both truncate toward zero.
    return double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9;
}

std::chrono::nanoseconds paused_before(std::span<const Pause> pauses, Instant t) {
    std::chrono::nanoseconds sum{0};
    for (const Pause& p : pauses) {
        // Each pause is cut off at t, an open one runs up to t, and one starting at or after t
        // adds nothing. With pauses from 1 to 2 s and from 2.8 s with no end, 1 s is paused before
        // 2.5 s and 7.2 s before 9 s.
        const Instant until = std::min(p.to.value_or(t), t);
        if (until > p.from) sum += until - p.from;
    }
    return sum;
}

bool is_paused(std::span<const Pause> pauses, Instant t) {
    for (const Pause& p : pauses)
        if (t >= p.from && (!p.to || t < *p.to)) return true;
    return false;
}

double take_seconds(Instant first_frame, std::span<const Pause> pauses, Instant t) {
    // Shifts the first frame later by the paused time: at 1.5 s, inside a pause from 1 s to 2 s,
    // 0.5 s is paused, giving 1.0 s, where the pause began.
    return seconds_between(first_frame + paused_before(pauses, t), t);
}

EventLog build_event_log(const RawPointerLog& raw, Instant first_frame, const MonitorRect& monitor,
                         std::optional<Instant> end, std::span<const Pause> pauses) {
    // With monitor left -100 and width 401, x = 300 becomes 400/401; points off the monitor fall
    // outside 0 to 1.
    auto fx = [&](double x) { return float((x - monitor.left) / double(monitor.width)); };
    auto fy = [&](double y) { return float((y - monitor.top) / double(monitor.height)); };
    const auto at = [&](Instant t) { return take_seconds(first_frame, pauses, t); };

    EventLog log;
    auto first_after = raw.samples.begin();
    while (first_after != raw.samples.end() && first_after->t < first_frame) ++first_after;
    if (first_after != raw.samples.begin()) {
        const RawSample& before = *std::prev(first_after);
        log.cursor.push_back({0.0, fx(before.x), fy(before.y)});
    }
    const auto within = [&](Instant t) { return !end || t <= *end; };
    // A pointer moved while paused is where it ended up when the take goes on, at the pause's end.
    const auto pause_end = [&](Instant t) -> std::optional<Instant> {
        for (const Pause& p : pauses)
            if (t >= p.from && (!p.to || t < *p.to)) return p.to;
        return std::nullopt;
    };
    std::optional<RawSample> held;
    const auto put_held = [&] {
        if (auto resumed = held ? pause_end(held->t) : std::nullopt; resumed && within(*resumed))
            log.cursor.push_back({at(*resumed), fx(held->x), fy(held->y)});
        held.reset();
    };
    for (auto it = first_after; it != raw.samples.end() && within(it->t); ++it) {
        if (is_paused(pauses, it->t)) {
            // A sample from another pause first places the one held from the earlier pause.
            if (held && pause_end(held->t) != pause_end(it->t)) put_held();
            held = *it;
            continue;
        }
        // Placing the held sample first keeps the resume position before this one. For example,
        // (60, 60) at 1.8 s, in a pause ending at 2 s, is placed at 1.0 s, and a sample at 2.5 s
        // then follows at 1.5 s.
        put_held();
        log.cursor.push_back({at(it->t), fx(it->x), fy(it->y)});
    }
    put_held();
    // Clicks are kept only from first_frame on, up to the end and outside pauses; each one is
    // checked, so unlike the samples they need not be sorted.
    for (const RawClick& c : raw.clicks)
        if (c.t >= first_frame && within(c.t) && !is_paused(pauses, c.t))
            log.clicks.push_back({at(c.t), fx(c.x), fy(c.y), c.button});
    return log;
}

}  // namespace pellumo
