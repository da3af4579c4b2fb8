#include "image/convert.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "common/formats.h"
#include "common/settings.h"
#include "image/convert_kernels.h"

#if CAMCAST_CONVERT_AVX2
#include <immintrin.h>
#endif

// The YUYV colours are defined by double arithmetic evaluated operation by
// operation; wider intermediates would change results.
static_assert(FLT_EVAL_METHOD == 0, "double expressions must be evaluated in double");

namespace {

// 255.0 or more gives 255, a negative value 0; anything else is truncated.
inline uint8_t toByte(double value) {
  if (value >= 255.0) return 255;
  if (value < 0) return 0;
  return static_cast<uint8_t>(value);
}

inline void yuvPixel(int y, int u, int v, uint8_t* dst) {
  const double red = y + (v - 128) * 1.402;
  const double green = (y + (u - 128) * (-0.344)) + (v - 128) * (-0.714);
  const double blue = y + (u - 128) * 1.772;
  dst[0] = toByte(red);
  dst[1] = toByte(green);
  dst[2] = toByte(blue);
}

// 'RGBP' stores the 16-bit value low byte first: b0 holds green's low three
// bits and blue, b1 red and green's high three bits.
inline void rgb565Pixel(uint8_t b0, uint8_t b1, uint8_t* dst) {
  dst[0] = b1 & 0xF8;
  dst[1] = static_cast<uint8_t>(((b1 << 5) & 0xFF) | ((b0 & 0xE0) >> 3));
  dst[2] = static_cast<uint8_t>((b0 << 3) & 0xFF);
}

// One pair of pixels sharing U and V. The four chroma products are the same
// operations yuvPixel performs, computed once for both pixels.
inline void yuvPair(const uint8_t* s, uint8_t* d) {
  const int u = s[1] - 128;
  const int v = s[3] - 128;
  const double red_v = v * 1.402;
  const double green_u = u * (-0.344);
  const double green_v = v * (-0.714);
  const double blue_u = u * 1.772;
  const int y0 = s[0];
  const int y1 = s[2];
  d[0] = toByte(y0 + red_v);
  d[1] = toByte((y0 + green_u) + green_v);
  d[2] = toByte(y0 + blue_u);
  d[3] = toByte(y1 + red_v);
  d[4] = toByte((y1 + green_u) + green_v);
  d[5] = toByte(y1 + blue_u);
}

}  // namespace

namespace {

// The portable YUYV kernel works in GCC/Clang generic vectors, which become
// SSE2 on x86-64, NEON on ARM64 and plain scalar code elsewhere: one pair per
// lane, four pairs per step.
//
// It reproduces the double evaluation with integer sums of floored chroma
// terms. For an integer y, trunc-and-clamp of y + t equals
// clamp(y + floor(t)) as long as t is not within rounding of an integer.
// Exactly, the terms are 701v/500, 443u/250 and -(172u + 357v)/500 (u, v
// centred), so unless they are whole numbers they lie at least 1/500 from
// one; float arithmetic misses them by less than 1e-4, which makes its floor
// exact. Red and blue are whole only for a zero chroma, where the double
// evaluation is exact too. Green is whole for u = v = 0 (exact as well) and
// for about 130 other (U, V) pairs, where the double roundings decide between
// two bytes: a step holding such a pair is redone with yuvPair.
constexpr int kLanes = 4;
typedef uint32_t u32x4 __attribute__((vector_size(4 * kLanes)));
typedef int32_t i32x4 __attribute__((vector_size(4 * kLanes)));
typedef float f32x4 __attribute__((vector_size(4 * kLanes)));

// x in [-256, 512) clamped to [0, 255] without compares.
inline i32x4 clampByte(i32x4 x) {
  const i32x4 positive = x & ~(x >> 31);
  return (positive | ((255 - positive) >> 31)) & 255;
}

// Floor of a term in (-256, 256): conversion truncates, so shift it positive.
inline i32x4 floorTerm(f32x4 t) { return __builtin_convertvector(t + 256.0f, i32x4) - 256; }

// Converts kLanes pairs; false when one of them needs the double evaluation.
inline bool yuyvStep(const uint8_t* src, uint8_t* dst) {
  u32x4 group;
  std::memcpy(&group, src, sizeof group);
  // Y0 U Y1 V from the low byte up.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "YUYV lanes are read little-endian");
  const i32x4 y0 = reinterpret_cast<i32x4>(group & 0xFF);
  const i32x4 u = reinterpret_cast<i32x4>((group >> 8) & 0xFF) - 128;
  const i32x4 y1 = reinterpret_cast<i32x4>((group >> 16) & 0xFF);
  const i32x4 v = reinterpret_cast<i32x4>(group >> 24) - 128;
  const f32x4 fu = __builtin_convertvector(u, f32x4);
  const f32x4 fv = __builtin_convertvector(v, f32x4);
  const f32x4 green_f = fu * -0.344f + fv * -0.714f;
  const i32x4 red = floorTerm(fv * 1.402f);
  const i32x4 green = floorTerm(green_f);
  const i32x4 blue = floorTerm(fu * 1.772f);
  // Green within rounding of a nonzero whole number.
  const f32x4 shifted = green_f + 256.0f;
  const f32x4 frac =
      shifted - __builtin_convertvector(__builtin_convertvector(shifted, i32x4), f32x4);
  const i32x4 whole = ((frac < 0.001f) | (frac > 0.999f)) & (green_f != 0.0f);

  const u32x4 low = reinterpret_cast<u32x4>(clampByte(y0 + red) | clampByte(y0 + green) << 8 |
                                            clampByte(y0 + blue) << 16 | clampByte(y1 + red) << 24);
  const u32x4 high = reinterpret_cast<u32x4>(clampByte(y1 + green) | clampByte(y1 + blue) << 8);
  int32_t any_whole = 0;
  for (int i = 0; i < kLanes; ++i) {
    const uint32_t first = low[i];
    const uint16_t second = static_cast<uint16_t>(high[i]);
    std::memcpy(dst + 6 * i, &first, 4);
    std::memcpy(dst + 6 * i + 4, &second, 2);
    any_whole |= whole[i];
  }
  return any_whole == 0;
}

}  // namespace

void yuyvPairsPortable(const uint8_t* src, uint8_t* dst, size_t pairs) {
  size_t i = 0;
  for (; i + kLanes <= pairs; i += kLanes) {
    if (!yuyvStep(src + 4 * i, dst + 6 * i)) {
      for (size_t j = i; j < i + kLanes; ++j) yuvPair(src + 4 * j, dst + 6 * j);
    }
  }
  for (; i < pairs; ++i) yuvPair(src + 4 * i, dst + 6 * i);
}

namespace {

// The portable RGB565 kernel in generic vectors (SSE2, NEON, or scalar code
// elsewhere), sixteen pixels per step in 32-bit lanes. Lane i holds pixels
// 4i to 4i + 3 and builds their 12 output bytes as three words, each field
// moved into place by a mask and at most one shift, the same in every lane
// (SSE2 has no per-lane shift counts); a transpose of 32-bit words then puts
// the lanes' bytes in order. oW_L below is word W of lane L.
inline void rgb565Step(const uint8_t* src, uint8_t* dst) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "RGB565 lanes are read little-endian");
  u32x4 a, b;
  std::memcpy(&a, src, sizeof a);       // pixels 0-7, two per lane
  std::memcpy(&b, src + 16, sizeof b);  // pixels 8-15
  // p0 | p1 << 16 and p2 | p3 << 16 of each group of four.
  const u32x4 e = __builtin_shufflevector(a, b, 0, 2, 4, 6);
  const u32x4 o = __builtin_shufflevector(a, b, 1, 3, 5, 7);
  // Bytes R0 G0 B0 R1, G1 B1 R2 G2 and B2 R3 G3 B3, low byte first.
  const u32x4 o0 =
      ((e >> 8) & 0xF8) | ((e << 5) & 0xFC00) | ((e << 19) & 0xF80000) | (e & 0xF8000000);
  const u32x4 o1 =
      ((e >> 19) & 0xFC) | ((e >> 5) & 0xF800) | ((o << 8) & 0xF80000) | ((o << 21) & 0xFC000000);
  const u32x4 o2 =
      ((o << 3) & 0xF8) | ((o >> 16) & 0xF800) | ((o >> 3) & 0xFC0000) | ((o << 11) & 0xF8000000);
  // The transpose in two-source shuffles of the kind SSE2 and NEON have.
  const u32x4 t0 = __builtin_shufflevector(o0, o1, 0, 4, 1, 5);  // o0_0 o1_0 o0_1 o1_1
  const u32x4 t1 = __builtin_shufflevector(o0, o1, 2, 6, 3, 7);  // o0_2 o1_2 o0_3 o1_3
  const u32x4 x0 = __builtin_shufflevector(o2, t0, 0, 0, 6, 6);  // o2_0 . o0_1 .
  const u32x4 x1 = __builtin_shufflevector(t0, o2, 3, 3, 5, 5);  // o1_1 . o2_1 .
  const u32x4 x2 = __builtin_shufflevector(o2, t1, 2, 2, 6, 6);  // o2_2 . o0_3 .
  const u32x4 x3 = __builtin_shufflevector(t1, o2, 3, 3, 7, 7);  // o1_3 . o2_3 .
  const u32x4 out0 = __builtin_shufflevector(t0, x0, 0, 1, 4, 6);
  const u32x4 out1 = __builtin_shufflevector(x1, t1, 0, 2, 4, 5);
  const u32x4 out2 = __builtin_shufflevector(x2, x3, 0, 2, 4, 6);
  std::memcpy(dst, &out0, sizeof out0);
  std::memcpy(dst + 16, &out1, sizeof out1);
  std::memcpy(dst + 32, &out2, sizeof out2);
}

}  // namespace

void rgb565PixelsPortable(const uint8_t* src, uint8_t* dst, size_t pixels) {
  size_t i = 0;
  for (; i + 16 <= pixels; i += 16) rgb565Step(src + 2 * i, dst + 3 * i);
  for (; i < pixels; ++i) rgb565Pixel(src[2 * i], src[2 * i + 1], dst + 3 * i);
}

#if CAMCAST_CONVERT_AVX2
namespace {

// x86 kernels, eight pixels per step. The YUYV colours come from the same
// double operations as yuvPixel, four lanes at a time (VEX-encoded, no FMA).
// Truncating first and then saturating in the packs equals toByte: trunc(x)
// reaches 255 exactly when x does, and is negative only for x <= -1, while
// any x in (-1, 0) truncates to 0 anyway.

// Interleaves rg = r0..r7 g0..g7 and bb = b0..b7 (twice) into 24 RGB bytes.
__attribute__((target("avx2"))) inline void storeRGB8(__m128i rg, __m128i bb, uint8_t* dst) {
  const __m128i rg_lo = _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
  const __m128i bb_lo = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
  const __m128i rg_hi = _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i bb_hi = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i lo = _mm_or_si128(_mm_shuffle_epi8(rg, rg_lo), _mm_shuffle_epi8(bb, bb_lo));
  const __m128i hi = _mm_or_si128(_mm_shuffle_epi8(rg, rg_hi), _mm_shuffle_epi8(bb, bb_hi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), lo);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), hi);
}

// Red, green and blue of four pixels, truncated to 32-bit integers.
struct rgb4 {
  __m128i r, g, b;
};

__attribute__((target("avx2"))) inline rgb4 yuv4(__m128i y32, __m128i u32, __m128i v32) {
  const __m256d y = _mm256_cvtepi32_pd(y32);
  const __m256d u = _mm256_cvtepi32_pd(_mm_sub_epi32(u32, _mm_set1_epi32(128)));
  const __m256d v = _mm256_cvtepi32_pd(_mm_sub_epi32(v32, _mm_set1_epi32(128)));
  const __m256d red = _mm256_add_pd(y, _mm256_mul_pd(v, _mm256_set1_pd(1.402)));
  const __m256d green = _mm256_add_pd(_mm256_add_pd(y, _mm256_mul_pd(u, _mm256_set1_pd(-0.344))),
                                      _mm256_mul_pd(v, _mm256_set1_pd(-0.714)));
  const __m256d blue = _mm256_add_pd(y, _mm256_mul_pd(u, _mm256_set1_pd(1.772)));
  return {_mm256_cvttpd_epi32(red), _mm256_cvttpd_epi32(green), _mm256_cvttpd_epi32(blue)};
}

__attribute__((target("avx2"))) void yuyvPairsAVX2Loop(const uint8_t* src, uint8_t* dst,
                                                       size_t pairs) {
  // Bytes of pixels 0-3 and 4-7 of a 16-byte group, widened to 32 bits.
  const __m128i y_lo = _mm_setr_epi8(0, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1, 6, -1, -1, -1);
  const __m128i y_hi = _mm_setr_epi8(8, -1, -1, -1, 10, -1, -1, -1, 12, -1, -1, -1, 14, -1, -1, -1);
  const __m128i u_lo = _mm_setr_epi8(1, -1, -1, -1, 1, -1, -1, -1, 5, -1, -1, -1, 5, -1, -1, -1);
  const __m128i u_hi = _mm_setr_epi8(9, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1, 13, -1, -1, -1);
  const __m128i v_lo = _mm_setr_epi8(3, -1, -1, -1, 3, -1, -1, -1, 7, -1, -1, -1, 7, -1, -1, -1);
  const __m128i v_hi =
      _mm_setr_epi8(11, -1, -1, -1, 11, -1, -1, -1, 15, -1, -1, -1, 15, -1, -1, -1);
  size_t i = 0;
  for (; i + 4 <= pairs; i += 4) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    const rgb4 a =
        yuv4(_mm_shuffle_epi8(in, y_lo), _mm_shuffle_epi8(in, u_lo), _mm_shuffle_epi8(in, v_lo));
    const rgb4 b =
        yuv4(_mm_shuffle_epi8(in, y_hi), _mm_shuffle_epi8(in, u_hi), _mm_shuffle_epi8(in, v_hi));
    const __m128i r16 = _mm_packs_epi32(a.r, b.r);
    const __m128i g16 = _mm_packs_epi32(a.g, b.g);
    const __m128i b16 = _mm_packs_epi32(a.b, b.b);
    storeRGB8(_mm_packus_epi16(r16, g16), _mm_packus_epi16(b16, b16), dst + 6 * i);
  }
  for (; i < pairs; ++i) yuvPair(src + 4 * i, dst + 6 * i);
}

__attribute__((target("avx2"))) void rgb565PixelsAVX2Loop(const uint8_t* src, uint8_t* dst,
                                                          size_t pixels) {
  size_t i = 0;
  for (; i + 8 <= pixels; i += 8) {
    // Eight little-endian 16-bit values; each channel lands in the low byte.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    const __m128i r = _mm_and_si128(_mm_srli_epi16(v, 8), _mm_set1_epi16(0xF8));
    const __m128i g = _mm_and_si128(_mm_srli_epi16(v, 3), _mm_set1_epi16(0xFC));
    const __m128i b = _mm_and_si128(_mm_slli_epi16(v, 3), _mm_set1_epi16(0xF8));
    storeRGB8(_mm_packus_epi16(r, g), _mm_packus_epi16(b, b), dst + 3 * i);
  }
  for (; i < pixels; ++i) rgb565Pixel(src[2 * i], src[2 * i + 1], dst + 3 * i);
}

}  // namespace

void rgb565PixelsAVX2(const uint8_t* src, uint8_t* dst, size_t pixels) {
  rgb565PixelsAVX2Loop(src, dst, pixels);
}

void yuyvPairsAVX2(const uint8_t* src, uint8_t* dst, size_t pairs) {
  yuyvPairsAVX2Loop(src, dst, pairs);
}
#endif

bool convertCpuHasAVX2() {
#if CAMCAST_CONVERT_AVX2
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

namespace {

using row_kernel = void (*)(const uint8_t*, uint8_t*, size_t);

struct convert_kernel_set {
  row_kernel rgb565;
  row_kernel yuyv;
};

const convert_kernel_set& kernels() {
  static const convert_kernel_set best =
#if CAMCAST_CONVERT_AVX2
      convertCpuHasAVX2() ? convert_kernel_set{rgb565PixelsAVX2, yuyvPairsAVX2} :
#endif
                          convert_kernel_set{rgb565PixelsPortable, yuyvPairsPortable};
  return best;
}

}  // namespace

void RGB565toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                    uint32_t src_pitch) {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  const row_kernel kernel = kernels().rgb565;
  if (src_pitch == 0 || src_pitch == 2 * w) {
    kernel(src, dst, w * h);
    return;
  }
  for (size_t row = 0; row < h; ++row) kernel(src + row * src_pitch, dst + row * 3 * w, w);
}

void YUV422toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                    uint32_t src_pitch) {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  const bool packed = src_pitch == 0 || src_pitch == 2 * w;
  const row_kernel kernel = kernels().yuyv;
  if (w % 2 == 0) {
    if (packed) {
      kernel(src, dst, w * h / 2);
    } else {
      for (size_t row = 0; row < h; ++row) kernel(src + row * src_pitch, dst + row * 3 * w, w / 2);
    }
    return;
  }
  // An odd width ends every row on a lone pixel whose pair has no V byte in
  // that row. Padded rows each start a fresh pair; the lone pixel takes the
  // neutral V of 128 rather than a byte of the padding.
  if (!packed) {
    for (size_t row = 0; row < h; ++row) {
      const uint8_t* s = src + row * src_pitch;
      uint8_t* d = dst + row * 3 * w;
      kernel(s, d, w / 2);
      yuvPixel(s[2 * w - 2], s[2 * w - 1], 128, d + 3 * (w - 1));
    }
    return;
  }
  // Packed rows of odd width: the chroma positions move on after every odd
  // column only, so they are not realigned at a row start and fall behind the
  // luma by one pixel per row. Only a one-row frame would need a V past its last
  // byte; that pixel takes the neutral 128 too.
  const size_t end = 2 * w * h;
  size_t luma = 0;
  size_t chroma = 1;
  for (size_t row = 0; row < h; ++row) {
    for (size_t col = 0; col < w; ++col) {
      const int v = chroma + 2 < end ? src[chroma + 2] : 128;
      yuvPixel(src[luma], src[chroma], v, dst);
      dst += 3;
      luma += 2;
      if (col % 2 == 1) chroma += 4;
    }
  }
}

namespace {

// UYVY, NV12 and YU12 rows are gathered into YUYV pairs, a chunk at a time on
// the stack, and converted by the YUYV kernel: the same operations on the
// same (Y, U, V) of every pixel, so the same bytes, at the kernel's speed.
constexpr size_t kChunkPairs = 256;

// gather(pair, out) writes pair's Y0 U Y1 V at out.
template <typename Gather>
void yuvRow(size_t width, uint8_t* dst, Gather gather) {
  const row_kernel kernel = kernels().yuyv;
  uint8_t chunk[4 * kChunkPairs];
  const size_t pairs = width / 2;
  for (size_t first = 0; first < pairs; first += kChunkPairs) {
    const size_t count = std::min(kChunkPairs, pairs - first);
    for (size_t i = 0; i < count; ++i) gather(first + i, chunk + 4 * i);
    kernel(chunk, dst + 6 * first, count);
  }
}

}  // namespace

void UYVYtoRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                  uint32_t bytesperline) {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  const frame_layout layout = frameLayout(INPUT_UYVY, static_cast<uint32_t>(width),
                                          static_cast<uint32_t>(height), bytesperline);
  for (size_t row = 0; row < static_cast<size_t>(height); ++row) {
    const uint8_t* s = src + row * layout.pitch;
    uint8_t* d = dst + row * 3 * w;
    // U Y0 V Y1.
    yuvRow(w, d, [s](size_t pair, uint8_t* out) {
      const uint8_t* p = s + 4 * pair;
      out[0] = p[1];
      out[1] = p[0];
      out[2] = p[3];
      out[3] = p[2];
    });
    // An odd width's last pixel has its U and Y in the row but no V: the
    // neutral 128, as for YUYV.
    if (w % 2 == 1) yuvPixel(s[2 * w - 1], s[2 * w - 2], 128, d + 3 * (w - 1));
  }
}

void NV12toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                  uint32_t bytesperline) {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  const frame_layout layout = frameLayout(INPUT_NV12, static_cast<uint32_t>(width),
                                          static_cast<uint32_t>(height), bytesperline);
  for (size_t row = 0; row < static_cast<size_t>(height); ++row) {
    const uint8_t* y = src + row * layout.pitch;
    const uint8_t* uv = src + layout.chroma_offset[0] + row / 2 * layout.chroma_pitch;
    uint8_t* d = dst + row * 3 * w;
    yuvRow(w, d, [y, uv](size_t pair, uint8_t* out) {
      out[0] = y[2 * pair];
      out[1] = uv[2 * pair];
      out[2] = y[2 * pair + 1];
      out[3] = uv[2 * pair + 1];
    });
    if (w % 2 == 1) yuvPixel(y[w - 1], uv[w - 1], uv[w], d + 3 * (w - 1));
  }
}

void YU12toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                  uint32_t bytesperline) {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  const frame_layout layout = frameLayout(INPUT_YU12, static_cast<uint32_t>(width),
                                          static_cast<uint32_t>(height), bytesperline);
  for (size_t row = 0; row < static_cast<size_t>(height); ++row) {
    const uint8_t* y = src + row * layout.pitch;
    const uint8_t* cb = src + layout.chroma_offset[0] + row / 2 * layout.chroma_pitch;
    const uint8_t* cr = src + layout.chroma_offset[1] + row / 2 * layout.chroma_pitch;
    uint8_t* d = dst + row * 3 * w;
    yuvRow(w, d, [y, cb, cr](size_t pair, uint8_t* out) {
      out[0] = y[2 * pair];
      out[1] = cb[pair];
      out[2] = y[2 * pair + 1];
      out[3] = cr[pair];
    });
    if (w % 2 == 1) yuvPixel(y[w - 1], cb[w / 2], cr[w / 2], d + 3 * (w - 1));
  }
}

void RGB24toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                   uint32_t bytesperline) {
  if (width <= 0 || height <= 0) return;
  const size_t row_bytes = 3 * static_cast<size_t>(width);
  const size_t pitch = bytesperline != 0 ? bytesperline : row_bytes;
  if (pitch == row_bytes) {
    std::memcpy(dst, src, row_bytes * static_cast<size_t>(height));
    return;
  }
  for (size_t row = 0; row < static_cast<size_t>(height); ++row)
    std::memcpy(dst + row * row_bytes, src + row * pitch, row_bytes);
}

void BGR24toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                   uint32_t bytesperline) {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  const size_t pitch = bytesperline != 0 ? bytesperline : 3 * w;
  for (size_t row = 0; row < static_cast<size_t>(height); ++row) {
    const uint8_t* s = src + row * pitch;
    uint8_t* d = dst + row * 3 * w;
    for (size_t i = 0; i < w; ++i) {
      d[3 * i] = s[3 * i + 2];
      d[3 * i + 1] = s[3 * i + 1];
      d[3 * i + 2] = s[3 * i];
    }
  }
}
