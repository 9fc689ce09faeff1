#include "render/blit.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <cairo.h>

#include "render/cairo_handles.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pellumo {
namespace {

// Bilinear weights have 7 bits, as the rasteriser's do: a tap weighs w / 128.
constexpr int kWeightBits = 7;
constexpr std::int64_t kWeightOne = 1 << kWeightBits;
constexpr std::int64_t kHalf = 1 << 15;  // half a pixel in 16.16

int weight(std::int64_t position) { return int((position >> (16 - kWeightBits)) & (kWeightOne - 1)); }

// x * a / 255, rounded, for 8-bit x and a.
std::uint32_t multiply(std::uint32_t x, std::uint32_t a) {
    const std::uint32_t t = x * a + 0x80;
    return (t + (t >> 8)) >> 8;
}

// The taps of every output column of the content: the left source column, clamped to -1 ... the
// last column (so that both taps of a column beyond an edge are that edge pixel), and the weights.
struct Columns {
    std::int32_t first_tap = 0;        // left tap of the first column
    std::vector<std::int32_t> offset;  // left tap less first_tap
    // Right weight << 16 | left weight, four times over: one vector load for the four channels.
    std::vector<std::uint32_t> weights;
};

Columns columns(const SourceMapping& m, std::uint32_t first_column, std::uint32_t count, std::uint32_t source_width) {
    Columns c;
    c.offset.resize(count);
    c.weights.resize(std::size_t(count) * 4);
    const std::int64_t last = std::int64_t(source_width) - 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t position = m.ux * (first_column + i) + m.ux / 2 + m.ox - kHalf;
        const auto tap = std::int32_t(std::clamp<std::int64_t>(position >> 16, -1, last));
        if (i == 0) c.first_tap = tap;
        c.offset[i] = tap - c.first_tap;  // the taps only move right
        const int w = weight(position);
        std::fill_n(c.weights.begin() + 4 * i, 4, std::uint32_t(w) << 16 | std::uint32_t(kWeightOne - w));
    }
    return c;
}

// The vector loops below each take a run of columns or pixels and say how many they did; plain
// code finishes the rest. Their arithmetic is the plain code's, exactly.

#if defined(__x86_64__) || defined(__i386__)
#define PELLUMO_X86 1

std::uint32_t blend_sse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t count, std::uint32_t wt,
                         std::uint32_t wb, std::uint16_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i w_top = _mm_set1_epi16(short(wt)), w_bottom = _mm_set1_epi16(short(wb));
    std::uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 4 * k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 4 * k));
        const __m128i low = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(t, zero), w_top),
                                          _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), w_bottom));
        const __m128i high = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(t, zero), w_top),
                                           _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), w_bottom));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k + 8), high);
    }
    return k;
}

#define PELLUMO_AVX2 __attribute__((target("avx2")))

PELLUMO_AVX2 inline __m256i widen(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

PELLUMO_AVX2 std::uint32_t blend_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t count,
                                      std::uint32_t wt, std::uint32_t wb, std::uint16_t* out) {
    const __m256i w_top = _mm256_set1_epi16(short(wt)), w_bottom = _mm256_set1_epi16(short(wb));
    std::uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        for (int half = 0; half < 2; ++half) {
            const std::size_t c = 4 * (k + 4 * half);
            const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(widen(top + c), w_top),
                                               _mm256_mullo_epi16(widen(bottom + c), w_bottom));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), v);
        }
    }
    return k;
}

// Four (or eight) covered pixels at once; a block with a pixel that is not opaque stops the run,
// so that plain code lays it over the background.
std::uint32_t covered_sse2(std::uint8_t* d, const std::uint16_t* v, const std::int32_t* offset,
                           const std::uint32_t* weights, std::uint32_t count) {
    const __m128i alpha = _mm_set1_epi32(int(0xff000000u));
    auto one = [&](std::uint32_t k) {
        // The two taps' channels interleaved, left and right, for one multiply-add.
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4 * offset[k]));
        const __m128i pairs = _mm_unpackhi_epi16(_mm_shuffle_epi32(p, 0x4e), p);
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 4 * k));
        return _mm_srli_epi32(_mm_madd_epi16(pairs, w), 2 * kWeightBits);
    };
    std::uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i p =
            _mm_packus_epi16(_mm_packs_epi32(one(i), one(i + 1)), _mm_packs_epi32(one(i + 2), one(i + 3)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(p, alpha), alpha)) != 0xffff) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), p);
    }
    return i;
}

// Pixels k and k + 1, one in each half of the register.
PELLUMO_AVX2 inline __m256i two_pixels(const std::uint16_t* v, const std::int32_t* offset, const std::uint32_t* weights,
                                       std::uint32_t k) {
    const __m256i p = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4 * offset[k]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4 * offset[k + 1])), 1);
    const __m256i pairs = _mm256_unpackhi_epi16(_mm256_shuffle_epi32(p, 0x4e), p);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 4 * k));
    return _mm256_srli_epi32(_mm256_madd_epi16(pairs, w), 2 * kWeightBits);
}

PELLUMO_AVX2 std::uint32_t covered_avx2(std::uint8_t* d, const std::uint16_t* v, const std::int32_t* offset,
                                        const std::uint32_t* weights, std::uint32_t count) {
    const __m256i alpha = _mm256_set1_epi32(int(0xff000000u));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // Packing works within each half: the halves hold pixels 0 2 4 6 and 1 3 5 7 until the
        // final permute puts them in order.
        const __m256i packed = _mm256_packus_epi16(
            _mm256_packs_epi32(two_pixels(v, offset, weights, i), two_pixels(v, offset, weights, i + 2)),
            _mm256_packs_epi32(two_pixels(v, offset, weights, i + 4), two_pixels(v, offset, weights, i + 6)));
        const __m256i p = _mm256_permutevar8x32_epi32(packed, order);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(p, alpha), alpha)) != -1) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), p);
    }
    return i;
}

#endif

// One source row span blended vertically: 16-bit channels weighted by 128, for the columns
// first ... first + count - 1 with columns outside the source taking the edge pixel.
void blend_rows(const std::uint8_t* top, const std::uint8_t* bottom, std::int32_t first, std::uint32_t count,
                std::uint32_t source_width, std::uint32_t wt, std::uint32_t wb, std::uint16_t* out, Vectors vectors) {
    const std::int32_t last = std::int32_t(source_width) - 1;
    auto one = [&](std::uint32_t k) {
        const std::int32_t c = std::clamp(first + std::int32_t(k), 0, last);
        for (int i = 0; i < 4; ++i) out[4 * k + i] = std::uint16_t(top[4 * c + i] * wt + bottom[4 * c + i] * wb);
    };
    // Inside the source: columns first + k with 0 <= first + k <= last.
    const std::uint32_t inner_begin = std::uint32_t(std::clamp(-first, 0, std::int32_t(count)));
    const std::uint32_t inner_end =
        std::uint32_t(std::clamp(last + 1 - first, std::int32_t(inner_begin), std::int32_t(count)));
    std::uint32_t k = 0;
    for (; k < inner_begin; ++k) one(k);
#ifdef PELLUMO_X86
    const std::size_t c = std::size_t(first + std::int32_t(k)) * 4;
    if (vectors == Vectors::Avx2)
        k += blend_avx2(top + c, bottom + c, inner_end - k, wt, wb, out + 4 * k);
    else if (vectors == Vectors::Sse2)
        k += blend_sse2(top + c, bottom + c, inner_end - k, wt, wb, out + 4 * k);
#endif
    for (; k < count; ++k) one(k);
}

// One output pixel from the blended row (left tap at `v`, right tap next to it), laid over `under`
// with coverage m into `d`.
void put(std::uint8_t* d, const std::uint8_t* under, const std::uint16_t* v, std::uint32_t weights, std::uint32_t m) {
    const std::uint32_t wl = weights & 0xffff, wr = weights >> 16;
    std::uint32_t s[4];
    for (int c = 0; c < 4; ++c) s[c] = (v[c] * wl + v[4 + c] * wr) >> (2 * kWeightBits);
    if (m == 255 && s[3] == 255) {
        for (int c = 0; c < 4; ++c) d[c] = std::uint8_t(s[c]);
        return;
    }
    for (int c = 0; c < 4; ++c) s[c] = multiply(s[c], m);
    const std::uint32_t keep = 255 - s[3];
    for (int c = 0; c < 4; ++c) d[c] = std::uint8_t(std::min<std::uint32_t>(255, s[c] + multiply(under[c], keep)));
}

// A run of fully covered pixels: stored straight where the source is opaque.
void put_covered(std::uint8_t* d, const std::uint8_t* under, const std::uint16_t* v, const std::int32_t* offset,
                 const std::uint32_t* weights, std::uint32_t count, Vectors vectors) {
    std::uint32_t i = 0;
    while (i < count) {
#ifdef PELLUMO_X86
        if (vectors == Vectors::Avx2)
            i += covered_avx2(d + 4 * i, v, offset + i, weights + 4 * i, count - i);
        else if (vectors == Vectors::Sse2)
            i += covered_sse2(d + 4 * i, v, offset + i, weights + 4 * i, count - i);
#endif
        // A block the vectors left (not opaque, or the tail): eight pixels the plain way.
        for (const std::uint32_t end = std::min(count, i + 8); i < end; ++i)
            put(d + 4 * i, under + 4 * i, v + 4 * offset[i], weights[4 * i], 255);
    }
}

}  // namespace

std::optional<SourceMapping> map_source(const Rect& c, const View& v, std::uint32_t sw, std::uint32_t sh) {
    if (sw == 0 || sh == 0 || !(v.size > 0) || !(c.w > 0) || !(c.h > 0)) return std::nullopt;
    const float sx = c.w / (v.size * float(sw));
    const float sy = c.h / (v.size * float(sh));
    const float tx = c.x - v.x * float(sw) * sx;
    const float ty = c.y - v.y * float(sh) * sy;
    // Source position = output position / s - t / s. The steps are rounded to even 16.16 units and
    // the offsets chosen so the rounding is exact at the content's centre and drifts by well under
    // a hundredth of a pixel at its edges.
    auto axis = [](float s, float t, float centre, std::int64_t& step, std::int64_t& offset) {
        if (!(s > 0) || !std::isfinite(s)) return false;
        const double per_pixel = 1.0 / double(s), at_zero = -double(t) / double(s);
        const double anchor = std::round(double(centre));
        const double fixed_step = 2 * std::round(32768 * per_pixel);
        const double fixed_anchor = std::round(65536 * (anchor * per_pixel + at_zero));
        if (!(fixed_step >= 2 && fixed_step <= double(1 << 30)) || !(std::fabs(fixed_anchor) < double(1LL << 46)) ||
            !(std::fabs(anchor) < double(1 << 20)))
            return false;
        step = std::int64_t(fixed_step);
        offset = std::int64_t(fixed_anchor) - step * std::int64_t(anchor);
        return true;
    };
    SourceMapping m;
    if (!axis(sx, tx, c.x + c.w * 0.5f, m.ux, m.ox) || !axis(sy, ty, c.y + c.h * 0.5f, m.uy, m.oy)) return std::nullopt;
    return m;
}

std::vector<MaskRow> mask_rows(std::span<const std::uint8_t> coverage, std::uint32_t stride, std::uint32_t width,
                               std::uint32_t height) {
    std::vector<MaskRow> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* m = coverage.data() + std::size_t(y) * stride;
        MaskRow& r = rows[y];
        r.begin = 0;
        while (r.begin < width && m[r.begin] == 0) ++r.begin;
        r.end = width;
        while (r.end > r.begin && m[r.end - 1] == 0) --r.end;
        r.full_begin = r.begin;
        while (r.full_begin < r.end && m[r.full_begin] != 255) ++r.full_begin;
        r.full_end = r.full_begin;
        while (r.full_end < r.end && m[r.full_end] == 255) ++r.full_end;
        // A second run of full coverage would take the careful path everywhere; the content is
        // convex, so this only guards the loop's assumption.
        if (std::find(m + r.full_end, m + r.end, 255) != m + r.end) r.full_end = r.full_begin;
    }
    return rows;
}

Vectors widest_vectors() {
#ifdef PELLUMO_X86
    static const Vectors widest = __builtin_cpu_supports("avx2") ? Vectors::Avx2 : Vectors::Sse2;
    return widest;
#else
    return Vectors::None;
#endif
}

void blit_source(const SourceMapping& mapping, ImageRef source, const CoverageMask& mask,
                 std::span<const std::uint8_t> background, MutableImageRef out, Vectors vectors) {
    if (source.width == 0 || source.height == 0) return;
    if (vectors == Vectors::Avx2 && widest_vectors() != Vectors::Avx2) vectors = widest_vectors();
    std::uint32_t first_row = out.height, end_row = 0, first_column = out.width, end_column = 0;
    for (std::uint32_t y = 0; y < out.height && y < mask.rows.size(); ++y) {
        const MaskRow& r = mask.rows[y];
        if (r.end <= r.begin) continue;
        first_row = std::min(first_row, y), end_row = y + 1;
        first_column = std::min(first_column, r.begin), end_column = std::max(end_column, std::min(r.end, out.width));
    }
    if (end_row <= first_row || end_column <= first_column) return;

    const Columns cols = columns(mapping, first_column, end_column - first_column, source.width);
    // The blended row spans the taps of every column, the right tap of the last one included.
    const std::uint32_t span = std::uint32_t(cols.offset.back()) + 2;
    std::vector<std::uint16_t> blended(std::size_t(span) * 4);
    const std::int64_t last_row = std::int64_t(source.height) - 1;
    const std::size_t row_bytes = std::size_t(source.width) * 4;
    for (std::uint32_t y = first_row; y < end_row; ++y) {
        const MaskRow& r = mask.rows[y];
        if (r.end <= r.begin) continue;
        const std::int64_t position = mapping.uy * y + mapping.uy / 2 + mapping.oy - kHalf;
        const std::int64_t y1 = position >> 16;
        const std::uint32_t wb = std::uint32_t(weight(position)), wt = std::uint32_t(kWeightOne) - wb;
        const std::uint8_t* top =
            source.pixels.data() + std::size_t(std::clamp<std::int64_t>(y1, 0, last_row)) * row_bytes;
        const std::uint8_t* bottom =
            source.pixels.data() + std::size_t(std::clamp<std::int64_t>(y1 + 1, 0, last_row)) * row_bytes;
        blend_rows(top, bottom, cols.first_tap, span, source.width, wt, wb, blended.data(), vectors);

        const std::size_t row_start = std::size_t(y) * out.width * 4;
        std::uint8_t* d = out.pixels.data() + row_start;
        const std::uint8_t* under = background.data() + row_start;
        const std::uint8_t* m = mask.coverage.data() + std::size_t(y) * mask.stride;
        auto one = [&](std::uint32_t x) {
            if (m[x] == 0) return;
            const std::uint32_t i = x - first_column;
            put(d + 4 * x, d + 4 * x, blended.data() + 4 * cols.offset[i], cols.weights[4 * i], m[x]);
        };
        const std::uint32_t end = std::min(r.end, end_column);
        const std::uint32_t full_begin = std::min(r.full_begin, end), full_end = std::min(r.full_end, end);
        for (std::uint32_t x = r.begin; x < full_begin; ++x) one(x);
        if (full_end > full_begin) {
            const std::uint32_t i = full_begin - first_column;
            put_covered(d + 4 * full_begin, under + 4 * full_begin, blended.data(), cols.offset.data() + i,
                        cols.weights.data() + 4 * i, full_end - full_begin, vectors);
        }
        for (std::uint32_t x = std::max(full_end, full_begin); x < end; ++x) one(x);
    }
}

Result<void> blit_source_with_cairo(const SourceMapping& mapping, ImageRef source, const CoverageMask& mask,
                                    MutableImageRef out) {
    using cairo::Surface;
    using cairo::wrap;
    Surface target = wrap(out.pixels.data(), CAIRO_FORMAT_ARGB32, out.width, out.height, out.width * 4);
    Surface src = wrap(source.pixels.data(), CAIRO_FORMAT_ARGB32, source.width, source.height, source.width * 4);
    Surface coverage = wrap(mask.coverage.data(), CAIRO_FORMAT_A8, out.width, out.height, mask.stride);
    if (!target || !src || !coverage) return fail("size");
    cairo_t* cr = cairo_create(target.get());
    cairo_pattern_t* p = cairo_pattern_create_for_surface(src.get());
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, double(mapping.ux) / 65536, 0, 0, double(mapping.uy) / 65536, double(mapping.ox) / 65536,
                      double(mapping.oy) / 65536);
    cairo_pattern_set_matrix(p, &matrix);
    cairo_pattern_set_filter(p, CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, p);
    cairo_mask_surface(cr, coverage.get(), 0, 0);
    cairo_pattern_destroy(p);
    cairo_destroy(cr);
    cairo_surface_flush(target.get());
    return {};
}

}  // namespace pellumo
