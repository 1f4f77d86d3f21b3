#include "src/clipboard/png_encoder.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

namespace vessly::clipboard {
namespace {

constexpr char kTextNoPixels[] = "PNG image has no pixels";
constexpr char kTextSizeMismatch[] = "PNG pixel data does not match the size";
constexpr char kTextOutOfMemory[] = "out of memory while encoding PNG";
constexpr char kTextEncoderUnavailable[] = "PNG encoder unavailable";

// Screenshots compress well at a low level; higher levels cost far more time than they save.
constexpr int kCompressionLevel = 3;

// What the callbacks share with the encoding frame. Plain data only: libpng leaves a failing
// call by longjmp, which must not skip a destructor.
struct EncodeContext {
  std::vector<std::uint8_t>* out;
  bool out_of_memory;
  char message[256];
};

void on_error(png_structp png, png_const_charp message) {
  auto* context = static_cast<EncodeContext*>(png_get_error_ptr(png));
  std::strncpy(context->message, message != nullptr ? message : "PNG encoder failed",
               sizeof context->message - 1);
  context->message[sizeof context->message - 1] = '\0';
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* context = static_cast<EncodeContext*>(png_get_io_ptr(png));
  try {
    context->out->insert(context->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    context->out_of_memory = true;
  }
  // Outside the handler: the jump must not leave a caught exception behind.
  if (context->out_of_memory) png_error(png, kTextOutOfMemory);
}

void on_flush(png_structp) {}

// Writes the whole image; false after a failure, whose text is in `context`. Only plain
// locals live in this frame.
bool write_png(png_structp png, png_infop info, EncodeContext* context, std::uint32_t width,
               std::uint32_t height, const std::uint8_t* rgba) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_write_fn(png, context, &on_write, &on_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kCompressionLevel);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t row = 0; row < height; ++row) {
    png_write_row(png, rgba + static_cast<std::size_t>(row) * stride);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) return Error::msg(kTextNoPixels);
  const std::size_t pixels = rgba.size() / 4;
  if (rgba.size() % 4 != 0 || pixels % width != 0 || pixels / width != height) {
    return Error::msg(kTextSizeMismatch);
  }
  std::vector<std::uint8_t> out;
  EncodeContext context{&out, false, {}};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, &on_error, &on_warning);
  if (png == nullptr) return Error::msg(kTextEncoderUnavailable);
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Error::msg(kTextEncoderUnavailable);
  }
  const bool written = write_png(png, info, &context, width, height, rgba.data());
  png_destroy_write_struct(&png, &info);
  if (!written) return Error::msg(std::string(context.message));
  return out;
}

}  // namespace vessly::clipboard
