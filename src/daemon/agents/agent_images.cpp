/*
 * Turns an image file that an agent worked on into a base64 attachment. read_image first checks
 * the name, then that a stored tool call of this agent names the very same path, then that the
 * file lies inside the agent's folder; only after that is it opened. A small PNG, JPEG or GIF is
 * sent as it is, and the rest is decoded to plain RGB, shrunk if a side is too long and encoded as
 * JPEG. Sizes are checked before the memory for them is taken.
 */
#include "daemon/agents/agent_images.hpp"

#include <fcntl.h>
#include <stb/stb_image.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/encoding.hpp"
#include "core/paths.hpp"
#include "daemon/host/jpeg.hpp"
#include "protocol/timeline_item.hpp"
#include "store/store.hpp"

namespace yw::daemon::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtensions[] = {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "tiff", "tif", "bmp"};

// Gives the extension in lower case without its dot, so "a/B.PNG" gives "png". A name whose only
// dot comes first, such as ".png", has no extension.
std::string extension_of(std::string_view path) {
  // With no slash the search gives npos, and adding 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  if (name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The path must equal the recorded one character for character; another spelling of the same file
// does not count. Only read, edit and write calls qualify, so a path that is merely mentioned in a
// message or a command is not enough.
bool opened_by_agent(const protocol::TimelineItem& item, std::string_view path) {
  const auto* call = std::get_if<protocol::ToolCall>(&item.kind);
  if (!call) return false;
  if (const auto* r = std::get_if<protocol::tool::Read>(&call->detail)) return r->path == path;
  if (const auto* e = std::get_if<protocol::tool::Edit>(&call->detail)) return e->path == path;
  if (const auto* w = std::get_if<protocol::tool::Write>(&call->detail)) return w->path == path;
  return false;
}

// Compares whole components, so "/w/app" does not contain "/w/apple" as a comparison of strings
// would say. Both paths must be canonical already, because ".." and links are not resolved here.
// The folder counts as inside itself.
bool inside(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p)
    if (p == path.end() || *f != *p) return false;
  return true;
}

// Closes the descriptor on each way out of read_image. It must not be copied, or the same
// descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error gone(std::string why) { return Error("the file is gone", Error(std::move(why))); }
Error unreadable(std::string why) { return Error("the image could not be read", Error(std::move(why))); }

// Magic bytes: a file sent unchanged must really be of its type.
bool has_magic(const std::string& ext, const std::vector<std::uint8_t>& bytes) {
  // The length is compared first, so a file shorter than the magic is refused without reading past
  // its end.
  auto starts = [&](std::initializer_list<std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  if (ext == "png") return starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
  if (ext == "jpg" || ext == "jpeg") return starts({0xFF, 0xD8, 0xFF});
  if (ext == "gif") return starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'});
  return false;
}

// Three bytes a pixel, rows from the top with no padding, so rgb holds width * height * 3 bytes.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// Works on the sizes the header claims, before the pixels are decoded, since a tiny file can claim
// a huge image. The 64-bit parameters keep the product of two 32-bit sides from overflowing.
Result<void> check_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return std::unexpected(unreadable("the image has no pixels"));
  if (width * height > kLargestImagePixels)
    return std::unexpected(unreadable("the image has " + std::to_string(width) + " x " + std::to_string(height) +
                                      " pixels, more than may be decoded"));
  return {};
}

// TIFF from memory, through libtiff's client interface.
struct TiffMemory {
  // Borrowed: the bytes must outlive the TIFF handle that reads them.
  const std::vector<std::uint8_t>* bytes;
  toff_t at = 0;
};

tmsize_t tiff_read(thandle_t h, void* out, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  // A seek may leave the position past the end; the inner min then makes the remainder 0 instead
  // of letting the subtraction wrap.
  std::size_t left = m->bytes->size() - std::min<std::size_t>(m->at, m->bytes->size());
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), left);
  std::memcpy(out, m->bytes->data() + m->at, take);
  m->at += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
// The offset type is unsigned, so a step back arrives as a huge number and the addition wraps to
// the right place: from 10, a step of -3 gives 7. The position is not limited here; tiff_read
// deals with one past the end.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  if (whence == SEEK_SET) m->at = off;
  else if (whence == SEEK_CUR) m->at += off;
  else m->at = m->bytes->size() + off;
  return m->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes->size(); }
// Returning 0 says that no mapping is offered, so libtiff goes through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// The number 42 follows the byte-order letters and is stored in that order: low byte first after
// "II", high byte first after "MM".
bool is_tiff(const std::vector<std::uint8_t>& b) {
  return b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42));
}
// Bytes 4 to 7 hold the RIFF length, which differs from file to file and is skipped.
bool is_webp(const std::vector<std::uint8_t>& b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

// The format is chosen by the content, not by the extension, so a WebP file named .png still
// decodes. Every branch reads the header, checks the size and only then decodes.
Result<Pixels> decode(const std::vector<std::uint8_t>& bytes) {
  Pixels out;
  if (is_webp(bytes)) {
    int w = 0, h = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::unexpected(unreadable("not a valid WebP file"));
    if (auto ok = check_size(w, h); !ok) return std::unexpected(ok.error());
    std::unique_ptr<std::uint8_t, decltype(&WebPFree)> rgb(WebPDecodeRGB(bytes.data(), bytes.size(), &w, &h),
                                                           &WebPFree);
    if (!rgb) return std::unexpected(unreadable("the WebP data does not decode"));
    out.width = w;
    out.height = h;
    out.rgb.assign(rgb.get(), rgb.get() + std::size_t(w) * h * 3);
    return out;
  }
  if (is_tiff(bytes)) {
    // Declared before the handle, so it is destroyed after TIFFClose has run.
    TiffMemory memory{&bytes};
    // These handlers are set for the whole process; without them libtiff prints its messages to
    // standard error.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tiff(
        TIFFClientOpen("image", "rm", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                       tiff_unmap),
        &TIFFClose);
    if (!tiff) return std::unexpected(unreadable("not a valid TIFF file"));
    // A missing tag leaves its zero in place, and check_size then refuses the image.
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &h);
    if (auto ok = check_size(w, h); !ok) return std::unexpected(ok.error());
    std::vector<std::uint32_t> rgba(std::size_t(w) * h);
    // The top-left orientation matches the row order of Pixels; libtiff's plain RGBA call puts the
    // bottom row first.
    if (!TIFFReadRGBAImageOriented(tiff.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0))
      return std::unexpected(unreadable("the TIFF data does not decode"));
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.rgb.resize(rgba.size() * 3);
    // Each value packs four channels; alpha is dropped, as JPEG has none.
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      out.rgb[i * 3] = static_cast<std::uint8_t>(TIFFGetR(rgba[i]));
      out.rgb[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(rgba[i]));
      out.rgb[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(rgba[i]));
    }
    return out;
  }
  // PNG, JPEG, GIF (its first frame) and BMP.
  int w = 0, h = 0, channels = 0;
  // The narrowing to int holds because read_image refuses files above kLargestImageFile before
  // they get here.
  int length = static_cast<int>(bytes.size());
  if (!stbi_info_from_memory(bytes.data(), length, &w, &h, &channels))
    return std::unexpected(unreadable(stbi_failure_reason() ? stbi_failure_reason() : "unknown image format"));
  if (auto ok = check_size(w, h); !ok) return std::unexpected(ok.error());
  // The final 3 asks for RGB whatever the file holds; channels reports the file's own count and is
  // not used.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> rgb(stbi_load_from_memory(bytes.data(), length, &w, &h, &channels, 3),
                                                          &stbi_image_free);
  if (!rgb) return std::unexpected(unreadable(stbi_failure_reason() ? stbi_failure_reason() : "the data does not decode"));
  out.width = w;
  out.height = h;
  out.rgb.assign(rgb.get(), rgb.get() + std::size_t(w) * h * 3);
  return out;
}

Result<std::vector<std::uint8_t>> to_jpeg(Pixels pixels) {
  if (pixels.width > kLargestImageSide || pixels.height > kLargestImageSide) {
    // The smaller ratio keeps the proportions and brings both sides within the limit: an image
    // twice the limit wide and exactly the limit high is halved on both sides.
    double scale = std::min(double(kLargestImageSide) / pixels.width, double(kLargestImageSide) / pixels.height);
    // Adding 0.5 rounds to the nearest pixel. A strip four times the limit wide and 1 pixel high
    // would get height 0.25 + 0.5, cut to 0, so the result is kept at 1 or more.
    int w = std::max(1, static_cast<int>(pixels.width * scale + 0.5));
    int h = std::max(1, static_cast<int>(pixels.height * scale + 0.5));
    w = std::min(w, kLargestImageSide);
    h = std::min(h, kLargestImageSide);
    auto scaled = host::resize_rgb({pixels.rgb, pixels.width, pixels.height}, w, h, host::Gamma::kSrgb);
    if (!scaled) return std::unexpected(std::move(scaled.error()));
    pixels.rgb = std::move(*scaled);
    pixels.width = w;
    pixels.height = h;
  }
  return host::encode_jpeg({pixels.rgb, pixels.width, pixels.height}, kImageJpegQuality);
}

}  // namespace

Result<protocol::ImageAttachment> read_image(const store::Store& store, std::string_view agent_id,
                                             std::string_view path) {
  std::string ext = extension_of(path);
  if (std::find(std::begin(kExtensions), std::end(kExtensions), ext) == std::end(kExtensions))
    return fail("not an image file");
  // The store's search only narrows down the candidates; opened_by_agent decides on each one.
  auto mentions = store.timeline_items_mentioning(agent_id, path);
  if (!mentions) return std::unexpected(mentions.error());
  if (std::none_of(mentions->begin(), mentions->end(),
                   [&](const protocol::TimelineItem& item) { return opened_by_agent(item, path); }))
    return fail("the agent did not open this file");

  // Only inside the agent's folder: a relative path is the folder's, no link is followed.
  auto stored = store.get_agent(agent_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail("no agent " + std::string(agent_id));
  auto folder = paths::canonicalize((*stored)->agent.cwd);
  if (!folder) return std::unexpected(gone(folder.error().full()));
  fs::path requested(path);
  fs::path full = requested.is_absolute() ? requested : *folder / requested;
  // Only the parent is resolved. Resolving the full path would replace a link in the last
  // component by its target, and O_NOFOLLOW below could no longer refuse it.
  auto parent = paths::canonicalize(full.parent_path());
  if (!parent) return std::unexpected(gone(parent.error().full()));
  if (!inside(*folder, *parent)) return fail("the file is outside the agent's folder");
  fs::path file = *parent / full.filename();
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG test
  // then turns it away.
  Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (fd.fd < 0) return std::unexpected(gone(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno)));
  struct stat st{};
  // Asked of the open descriptor and not of the path, so type and size belong to the file that is
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(gone(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(gone("it is not a regular file"));
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > kLargestImageFile) return fail("the image is larger than 64 MB");

  std::vector<std::uint8_t> bytes(size);
  // A read may return less than was asked for, so it goes on until the buffer is full. Bytes added
  // to the file after fstat are not read.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::read(fd.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read the file: ") + std::strerror(errno));
    if (n == 0) {
      bytes.resize(done);  // shrank while being read
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The content must match the extension because the media type below is taken from the extension:
  // a PNG named .jpg fails here and is encoded again as a real JPEG.
  if (size <= kLargestUnchangedImage && has_magic(ext, bytes)) {
    std::string media = ext == "png" ? "image/png" : ext == "gif" ? "image/gif" : "image/jpeg";
    return protocol::ImageAttachment{media, encoding::base64_encode(bytes)};
  }
  auto pixels = decode(bytes);
  if (!pixels) return std::unexpected(pixels.error());
  auto jpeg = to_jpeg(std::move(*pixels));
  if (!jpeg) return std::unexpected(jpeg.error());
  return protocol::ImageAttachment{"image/jpeg", encoding::base64_encode(*jpeg)};
}

}  // namespace yw::daemon::agents
