#pragma once
// Our JSON emitter. The files the program writes are fixed to the byte, so the text is made here
// rather than by a library: compact or pretty with two spaces, floats in their shortest round-trip form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellumo::json {

// Appends a float in the shortest decimal form that reads back to the same value at its own
// precision: a 32-bit 0.06 is "0.06", a 64-bit 1 is "1.0", 1e30 is "1e30". Non-finite is "null".
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
// The same texts written at `p`, which has room for kMaxFloatText bytes; they return the end.
inline constexpr std::size_t kMaxFloatText = 32;
char* write_f64(char* p, double v);
char* write_f32(char* p, float v);
void append_string(std::string& out, std::string_view s);  // quoted and escaped

class Writer {
public:
    enum class Layout { Compact, Pretty };
    explicit Writer(Layout layout = Layout::Compact) : pretty_(layout == Layout::Pretty) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);

    void f64(double v);
    void f32(float v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void boolean(bool v);
    void string(std::string_view s);
    void null();

    // Grows with the document; reserve ahead for large ones.
    std::string& buffer() { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char c);
    void close(char c);

    std::string out_;
    bool pretty_;
    bool after_key_ = false;
    std::vector<std::uint32_t> counts_;  // items written so far in each open container
};

}  // namespace pellumo::json
