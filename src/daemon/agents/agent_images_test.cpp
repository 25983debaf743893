/*
 * Tests read_image() against a real store and real files in a temporary directory. Each test
 * writes files, records a Read tool call for them in the timeline of agent a1, then fetches them
 * and checks the media type, the pixel size or the error message. The recorded call matters:
 * without it a fetch ends at "the agent did not open this file" before the behaviour under test is
 * reached. Pictures are random noise, which hardly compresses, so a PNG's size can be foreseen
 * from width x height x 3.
 */
#include "daemon/agents/agent_images.hpp"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <stdlib.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/encoding.hpp"
#include "core/temp_dir.hpp"
#include "store/store.hpp"
#include "store/test_records.hpp"

namespace yw::daemon::agents {
namespace {

namespace fs = std::filesystem;
using store::testing::make_agent;
using store::testing::make_item;

// dir is declared before store, so it is destroyed after the store whose database lies in it.
struct AgentImages : ::testing::Test {
  yw::testing::TempDir dir;
  fs::path folder;
  std::optional<store::Store> store;
  int seq = 0;

  void SetUp() override {
    folder = dir / "project";
    fs::create_directories(folder);
    auto opened = store::Store::open(dir / "yw.db");
    ASSERT_TRUE(opened.has_value());
    store.emplace(std::move(*opened));
    auto agent = make_agent("a1");
    // Relative paths resolve against this folder. The database and the files meant to be out of
    // reach lie beside it, directly under dir.
    agent.cwd = folder.string();
    ASSERT_TRUE(store->insert_agent(agent, std::nullopt, std::nullopt, std::nullopt));
  }

  // Counts up first, so each item gets an id and sequence number of its own: i1 with 1, then i2
  // with 2. A failed ASSERT leaves only this helper; the test itself goes on.
  void mention(protocol::ItemKind kind) {
    ++seq;
    ASSERT_TRUE(store->upsert_timeline_item(make_item("a1", "i" + std::to_string(seq), seq, std::move(kind))));
  }
  void agent_read(const std::string& path) {
    protocol::ToolCall call;
    call.call_id = "c" + std::to_string(seq);
    call.detail = protocol::tool::Read{.path = path};
    mention(call);
  }
  Result<protocol::ImageAttachment> fetch(const std::string& path) { return read_image(*store, "a1", path); }
};

// The fixed seed gives the same bytes on every run, so file sizes compared with the 3 MiB limit do
// not vary.
std::vector<std::uint8_t> noise(int w, int h) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (auto& b : rgb) b = static_cast<std::uint8_t>(random());
  return rgb;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary stream is destroyed, and with that flushed and closed, at the end of this
  // statement, so a fetch right after it sees the whole file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void write_png(const fs::path& path, int w, int h) {
  auto rgb = noise(w, h);
  ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 3, rgb.data(), w * 3));
}

// stb reads just the header here, in any format it knows, so a size from this helper does not
// prove that the data is JPEG; media_type has to be checked for that.
std::pair<int, int> jpeg_size(const protocol::ImageAttachment& image) {
  auto bytes = encoding::base64_decode(image.data_base64);
  int w = 0, h = 0, c = 0;
  EXPECT_TRUE(stbi_info_from_memory(bytes->data(), static_cast<int>(bytes->size()), &w, &h, &c));
  return {w, h};
}

// Bitwise CRC-32 as PNG uses it. 0 - (c & 1) is all ones when the low bit is set and zero
// otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

TEST_F(AgentImages, OnlyImagesTheAgentOpenedAreServed) {
  write_png(folder / "shot.PNG", 40, 30);
  // None of these three files exists on disk or in the timeline, so the message shows that the
  // name is judged first. ".png" counts as a file name without an extension.
  EXPECT_EQ(fetch((folder / "notes.txt").string()).error().message(), "not an image file");
  EXPECT_EQ(fetch((folder / "noext").string()).error().message(), "not an image file");
  EXPECT_EQ(fetch((folder / ".png").string()).error().message(), "not an image file");
  std::string path = (folder / "shot.PNG").string();
  // Named in a message and in a shell command, but never opened.
  mention(store::testing::user_text("look at " + path));
  protocol::ToolCall shell;
  shell.call_id = "s";
  shell.detail = protocol::tool::Shell{.command = "cat " + path, .description = {}, .cwd = {}, .output = {}, .exit_code = {}};
  mention(shell);
  EXPECT_EQ(fetch(path).error().message(), "the agent did not open this file");
  agent_read(path);
  auto image = fetch(path);
  ASSERT_TRUE(image.has_value()) << image.error().full();
  EXPECT_EQ(image->media_type, "image/png");
  // Another spelling of the same file is another path.
  EXPECT_EQ(fetch((folder / "shot.png").string()).error().message(), "the agent did not open this file");
  // The timeline still names the path, so the request gets as far as the file system.
  fs::remove(folder / "shot.PNG");
  EXPECT_EQ(fetch(path).error().message(), "the file is gone");
}

TEST_F(AgentImages, SmallFilesGoOutUnchangedLargeOnesAsScaledJpeg) {
  write_png(folder / "small.png", 800, 800);  // about 1.9 MB of noise
  write_png(folder / "wide.png", 3000, 500);  // about 4.5 MB
  // These two guard the test itself: with other sizes the files would fall on the wrong side of
  // the 3 MiB limit.
  ASSERT_LT(fs::file_size(folder / "small.png"), 3u << 20);
  ASSERT_GT(fs::file_size(folder / "wide.png"), 3u << 20);
  agent_read("small.png");  // relative: the agent's folder
  agent_read((folder / "wide.png").string());
  auto small = fetch("small.png");
  ASSERT_TRUE(small.has_value()) << small.error().full();
  EXPECT_EQ(small->media_type, "image/png");
  std::ifstream in(folder / "small.png", std::ios::binary);
  std::string original((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(small->data_base64, encoding::base64_encode(original));
  auto wide = fetch((folder / "wide.png").string());
  ASSERT_TRUE(wide.has_value()) << wide.error().full();
  EXPECT_EQ(wide->media_type, "image/jpeg");
  // 3000 is over 2400, so both sides shrink by 0.8 and 500 becomes 400.
  EXPECT_EQ(jpeg_size(*wide), std::make_pair(2400, 400));
}

TEST_F(AgentImages, EveryDecoderFeedsTheJpegPath) {
  // WebP 5000 x 1000.
  auto rgb = noise(5000, 1000);
  // The encoder allocates this buffer; its bytes are copied into a vector before WebPFree()
  // releases it.
  std::uint8_t* encoded = nullptr;
  std::size_t n = WebPEncodeLosslessRGB(rgb.data(), 5000, 1000, 5000 * 3, &encoded);
  ASSERT_GT(n, 0u);
  write_file(folder / "wide.webp", std::vector<std::uint8_t>(encoded, encoded + n));
  WebPFree(encoded);
  // TIFF and BMP, small.
  {
    TIFF* tiff = TIFFOpen((folder / "pic.tiff").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 64);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 32);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    auto pixels = noise(64, 32);
    // Contiguous RGB takes 64 * 3 = 192 bytes a row, hence the step.
    for (int row = 0; row < 32; ++row) TIFFWriteScanline(tiff, pixels.data() + row * 64 * 3, row, 0);
    // Closing writes out what libtiff still holds, which must happen before the file is fetched.
    TIFFClose(tiff);
  }
  auto bmp = noise(20, 10);
  ASSERT_TRUE(stbi_write_bmp((folder / "pic.bmp").c_str(), 20, 10, 3, bmp.data()));
  // A GIF is small enough to pass unchanged; a HEIC photo cannot be decoded here.
  const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                                         ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'};
  write_file(folder / "dot.gif", gif);
  write_file(folder / "photo.heic", {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'});
  for (const char* name : {"wide.webp", "pic.tiff", "pic.bmp", "dot.gif", "photo.heic"}) agent_read(name);

  auto webp = fetch("wide.webp");
  ASSERT_TRUE(webp.has_value()) << webp.error().full();
  // 5000 x 1000 scaled by 0.48.
  EXPECT_EQ(jpeg_size(*webp), std::make_pair(2400, 480));
  auto tiff = fetch("pic.tiff");
  ASSERT_TRUE(tiff.has_value()) << tiff.error().full();
  // Already within 2400 pixels, so the size is kept and not enlarged.
  EXPECT_EQ(jpeg_size(*tiff), std::make_pair(64, 32));
  auto bmp_image = fetch("pic.bmp");
  ASSERT_TRUE(bmp_image.has_value()) << bmp_image.error().full();
  // Far below 3 MiB, yet converted: BMP is not among the formats that are passed through.
  EXPECT_EQ(bmp_image->media_type, "image/jpeg");
  EXPECT_EQ(fetch("dot.gif")->media_type, "image/gif");
  // The name .heic is accepted as an image, so this is a decoding failure and not "not an image
  // file".
  EXPECT_EQ(fetch("photo.heic").error().message(), "the image could not be read");
}

TEST_F(AgentImages, FilesThatAreNotWhatTheySayOrTooBigAreRefused) {
  // Text named .png: never passed through as an image.
  std::ofstream(folder / "fake.png") << "not an image at all";
  agent_read("fake.png");
  EXPECT_EQ(fetch("fake.png").error().message(), "the image could not be read");
  // PNG headers claiming huge pictures, padded past the pass-through size: refused from the
  // header alone, before any pixel memory is taken.
  for (std::uint32_t side : {10000u, 30000u}) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // Width, then height, each with its highest byte first.
    for (int twice = 0; twice < 2; ++twice)
      for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<std::uint8_t>(side >> shift));
    for (std::uint8_t b : {8, 2, 0, 0, 0}) png.push_back(b);
    // The checksum covers the chunk type and its data, 4 + 13 = 17 bytes, and starts at 12, past
    // the 8-byte signature and the 4-byte length.
    std::uint32_t crc = crc32(png.data() + 12, 17);
    for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<std::uint8_t>(crc >> shift));
    png.resize(png.size() + (4u << 20), 0);
    std::string name = "bomb" + std::to_string(side) + ".png";
    write_file(folder / name, png);
    agent_read(name);
    auto bomb = fetch(name);
    ASSERT_FALSE(bomb.has_value());
    EXPECT_EQ(bomb.error().message(), "the image could not be read");
    // 10000 x 10000 is 100 million pixels, twice the limit of 50 million, and the full error names
    // the size that was refused.
    if (side == 10000) {
      EXPECT_NE(bomb.error().full().find("10000 x 10000"), std::string::npos) << bomb.error().full();
    }
  }
}

TEST_F(AgentImages, NothingOutsideTheAgentsFolderNorThroughALink) {
  write_png(dir / "secret.png", 10, 10);
  fs::create_symlink(dir / "secret.png", folder / "link.png");
  fs::create_directories(dir / "elsewhere");
  write_png(dir / "elsewhere" / "x.png", 10, 10);
  fs::create_directory_symlink(dir / "elsewhere", folder / "sub");
  // Each path is recorded as read, so the refusals below come from the check of the location and
  // not from the timeline.
  for (std::string p : {(dir / "secret.png").string(), std::string("link.png"), std::string("sub/x.png"),
                        std::string("../secret.png")})
    agent_read(p);
  EXPECT_EQ(fetch((dir / "secret.png").string()).error().message(), "the file is outside the agent's folder");
  EXPECT_EQ(fetch("../secret.png").error().message(), "the file is outside the agent's folder");
  EXPECT_EQ(fetch("sub/x.png").error().message(), "the file is outside the agent's folder");
  auto link = fetch("link.png");
  ASSERT_FALSE(link.has_value());
  // A link as the last part of the path is reported like a missing file, although its target
  // exists; a linked folder on the way counts as outside.
  EXPECT_EQ(link.error().message(), "the file is gone");
}

}  // namespace
}  // namespace yw::daemon::agents
