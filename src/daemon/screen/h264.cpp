/*
 * Drives one OpenH264 encoder through its life: create checks the size, fills in the parameters
 * and initialises the library's object, and encode then hands it one picture at a time. The
 * settings kept from creation fix the plane layout for each later call. The returned units are
 * views into the encoder's own memory, so they must be used or copied before the next encode and
 * before the encoder is destroyed.
 */
#include "daemon/screen/h264.hpp"

#include <sched.h>
#include <wels/codec_api.h>

#include <string>

namespace yw::daemon::screen {

namespace {

// Two slices on two of the library's threads when the process may run on two processors or
// more: with one slice the encoder's thread alone sets the pace of the stream.
int slices_for_the_processors() {
  // The affinity mask counts the processors this process may use, not those of the machine: pinned
  // to one processor, it gets one slice. If the mask cannot be read, one slice is used as well.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return CPU_COUNT(&allowed) >= 2 ? 2 : 1;
}

Error refusal(const char* step, int code) { return Error(std::string(step) + " failed (OpenH264 code " + std::to_string(code) + ")"); }

}  // namespace

// The library's state is shut down before the object itself is freed. unique_ptr does not call
// this for a null pointer, so a moved-from encoder is no problem.
void H264Encoder::Destroy::operator()(ISVCEncoder* encoder) const {
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

Result<H264Encoder> H264Encoder::create(const EncoderSettings& settings) {
  // A square picture counts as landscape, so 2160x2160 is accepted and 3000x3000 is refused for
  // its height.
  const bool landscape = settings.width >= settings.height;
  if ((landscape && (settings.width > 3840 || settings.height > 2160)) ||
      (!landscape && (settings.width > 2160 || settings.height > 3840)))
    return fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  ISVCEncoder* raw = nullptr;
  if (const int code = WelsCreateSVCEncoder(&raw); code != 0 || raw == nullptr)
    return std::unexpected(refusal("WelsCreateSVCEncoder", code));
  SEncParamExt p;
  // The defaults must come first, since they fill the whole structure and would overwrite the
  // choices below.
  raw->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(settings.width);
  p.iPicHeight = static_cast<int>(settings.height);
  p.iTargetBitrate = static_cast<int>(settings.bitrate);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(settings.fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  // The single spatial layer carries its own size, frame rate and bitrate, which have to agree
  // with those of the stream.
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = p.iTargetBitrate;
  const int slices = slices_for_the_processors();
  layer.sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(slices);
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  // Zero means no periodic intra frames; a caller who needs one at a given moment asks for it
  // through `idr`.
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // This lets the rate control leave out a picture, which encode reports as a result with
  // `produced` false, not as an error.
  p.bEnableFrameSkip = true;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.iMultipleThreadIdc = slices > 1 ? slices : 0;  // one slice: on the calling thread
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
  // Ownership passes to `out` before initialisation, so the early return on failure still frees
  // the encoder. `raw` stays usable because `out` holds the same object.
  H264Encoder out(raw, settings);
  int trace = 0;
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  if (const int code = raw->InitializeExt(&p); code != 0) return std::unexpected(refusal("InitializeExt", code));
  int format = videoFormatI420;
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  raw->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return out;
}

H264Encoder::H264Encoder(ISVCEncoder* encoder, EncoderSettings settings) : encoder_(encoder), settings_(settings) {}
H264Encoder::~H264Encoder() = default;
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;

Result<H264Encoder::Output> H264Encoder::encode(std::span<const std::uint8_t> i420, bool idr) {
  const std::size_t w = settings_.width, h = settings_.height;
  // At 1280x720 this asks for 1382400 bytes. A longer buffer is accepted and its tail ignored.
  if (i420.size() < w * h * 3 / 2) return fail("the picture is smaller than the video");
  SSourcePicture picture{};
  picture.iPicWidth = static_cast<int>(w);
  picture.iPicHeight = static_cast<int>(h);
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = static_cast<int>(w);
  picture.iStride[1] = picture.iStride[2] = static_cast<int>(w / 2);
  auto* base = const_cast<std::uint8_t*>(i420.data());  // the encoder only reads it
  // The three planes lie back to back: at 1280x720 Y starts at 0, U at 921600 and V at 1152000.
  picture.pData[0] = base;
  picture.pData[1] = base + w * h;
  picture.pData[2] = base + w * h + (w / 2) * (h / 2);
  picture.uiTimeStamp = 0;
  // The request must precede EncodeFrame to apply to this picture.
  if (idr) encoder_->ForceIntraFrame(true);
  SFrameBSInfo info{};
  if (const int code = encoder_->EncodeFrame(&picture, &info); code != cmResultSuccess)
    return std::unexpected(refusal("EncodeFrame", code));
  Output out;
  switch (info.eFrameType) {
    case videoFrameTypeIDR: case videoFrameTypeI: case videoFrameTypeP: case videoFrameTypeIPMixed: break;
    default: return out;
  }
  out.produced = true;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    // A layer gives only the lengths of its units, which follow each other in one buffer, so each
    // start is the sum of the lengths before it: lengths 10, 5 and 200 start at 0, 10 and 15.
    const std::uint8_t* at = layer.pBsBuf;
    for (int n = 0; n < layer.iNalCount; ++n) {
      const auto length = static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      out.units.emplace_back(at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace yw::daemon::screen
