/*
 * Turns planar float samples, handed over in blocks of any length, into a stream of AAC packets.
 * encode() gathers samples in one reused frame; whenever that is full, sendFrame() gives it to
 * FFmpeg and drainPackets() passes on the packets that are ready. The sink therefore runs inside
 * encode() and finish(), on the caller's thread. finish() sends the short remainder and flushes
 * the encoder's delay; after it encode() throws and a second finish() does nothing.
 */
#include "platform/audio/aac_encoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/audio/ffmpeg_handles.h"

namespace sonvella::audio {
using namespace detail;

// Between successful calls `accepted` equals `sent` plus `filled`, and `filled` stays below
// `frameSize`.
struct AacEncoder::State {
  CodecPtr encoder;
  PacketPtr packet{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  AacStreamFormat format;
  int frameSize = 0;
  int filled = 0;             // frames waiting in `frame`
  std::int64_t accepted = 0;  // frames given to encode()
  std::int64_t sent = 0;      // frames handed to the encoder
  bool finished = false;

  // An `error` of 0 means that FFmpeg gave no reason; only negative codes add its text in
  // brackets.
  [[noreturn]] static void fail(const std::string& what, int error) {
    std::string message = "cannot encode AAC: " + what;
    if (error < 0) message += " (" + errorText(error) + ")";
    throw AudioEncodingError(message);
  }

  void open(const AudioOutputSettings& settings) {
    silenceLibraryLog();
    if (!packet || !frame) throw std::bad_alloc();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) fail("no AAC encoder", 0);
    encoder.reset(avcodec_alloc_context3(codec));
    if (!encoder) throw std::bad_alloc();
    // Planar float matches encode(), which copies each channel into a plane of its own.
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = settings.sampleRate;
    av_channel_layout_default(&encoder->ch_layout, settings.channels);
    encoder->bit_rate = settings.bitRate;
    encoder->profile = FF_PROFILE_AAC_LOW;
    // One tick is one sample frame, so timestamps can be plain frame counts.
    encoder->time_base = AVRational{1, settings.sampleRate};
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the AudioSpecificConfig goes into the index
    if (int e = avcodec_open2(encoder.get(), codec, nullptr); e < 0) fail("open encoder", e);
    // Falls back to 1024 when the encoder names no frame size, as a size of 0 would leave encode()
    // looping without progress.
    frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
    format.sampleRate = settings.sampleRate;
    format.channels = settings.channels;
    format.audioSpecificConfig.assign(reinterpret_cast<const char*>(encoder->extradata),
                                      static_cast<size_t>(std::max(encoder->extradata_size, 0)));
    format.priming = encoder->initial_padding;

    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = settings.sampleRate;
    frame->nb_samples = frameSize;
    if (int e = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout); e < 0) fail("channel layout", e);
    // The buffer is sized from the format, sample count and channel layout, so all three must be
    // set before this call.
    if (int e = av_frame_get_buffer(frame.get(), 0); e < 0) fail("frame buffer", e);
  }

  // Two results end the loop normally: EAGAIN when the encoder wants more input, and EOF when it
  // is empty after the flush.
  void drainPackets(const AacPacketSink& sink) {
    for (;;) {
      int e = avcodec_receive_packet(encoder.get(), packet.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
      if (e < 0) fail("encode", e);
      // The encoder gives the last packet a duration that ends at the last real frame.
      AacPacket out{{packet->data, static_cast<size_t>(packet->size)},
                    packet->pts,
                    packet->duration > 0 ? packet->duration : frameSize};
      try {
        sink(out);
      } catch (...) {
        // The packet's data is released whether or not the sink throws, so a sink must copy what
        // it wants to keep.
        av_packet_unref(packet.get());
        throw;
      }
      av_packet_unref(packet.get());
    }
  }

  void sendFrame(const AacPacketSink& sink) {
    frame->nb_samples = filled;
    // The timestamp is the number of frames sent before this one: with 1024 per frame, the third
    // starts at 2048.
    frame->pts = sent;
    if (int e = avcodec_send_frame(encoder.get(), frame.get()); e < 0) fail("encode", e);
    sent += filled;
    filled = 0;
    // Emptying the encoder after each frame keeps it ready for the next, which matters because
    // sendFrame() treats a busy encoder as a failure.
    drainPackets(sink);
  }

  void encode(std::span<const float* const> planes, std::int64_t frames, const AacPacketSink& sink) {
    if (finished) throw std::logic_error("AAC encoder already finished");
    if (planes.size() < static_cast<size_t>(format.channels)) throw std::invalid_argument("too few sample planes");
    std::int64_t done = 0;
    while (done < frames) {
      if (filled == 0) {
        // The encoder may still hold the buffer sent last. Making the frame writable then
        // allocates another, sized by nb_samples, so the full size is set first.
        frame->nb_samples = frameSize;
        if (int e = av_frame_make_writable(frame.get()); e < 0) fail("frame buffer", e);
      }
      // Fills the frame or uses up the input, whichever comes first. With 1024 per frame, 1000
      // waiting and 2000 new ones, the steps are 24, 1024 and 952; the last 952 wait for the next
      // call.
      int n = static_cast<int>(std::min<std::int64_t>(frameSize - filled, frames - done));
      for (int c = 0; c < format.channels; ++c)
        std::memcpy(reinterpret_cast<float*>(frame->extended_data[c]) + filled, planes[static_cast<size_t>(c)] + done,
                    static_cast<size_t>(n) * sizeof(float));
      filled += n;
      done += n;
      accepted += n;
      if (filled == frameSize) sendFrame(sink);
    }
  }

  void finish(const AacPacketSink& sink) {
    if (finished) return;
    finished = true;
    // The encoder takes a short last frame and reports the padding through packet durations.
    if (filled > 0) sendFrame(sink);
    // A null frame tells FFmpeg that the input has ended; the drain below then runs until EOF and
    // brings out the delayed packets.
    if (int e = avcodec_send_frame(encoder.get(), nullptr); e < 0) fail("encode", e);
    drainPackets(sink);
  }
};

AacEncoder::AacEncoder(const AudioOutputSettings& settings) : state_(std::make_unique<State>()) {
  state_->open(settings);
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
AacEncoder::~AacEncoder() = default;

void AacEncoder::encode(std::span<const float* const> planes, std::int64_t frames, const AacPacketSink& sink) {
  state_->encode(planes, frames, sink);
}
void AacEncoder::finish(const AacPacketSink& sink) { state_->finish(sink); }
const AacStreamFormat& AacEncoder::format() const { return state_->format; }
int AacEncoder::frameSize() const { return state_->frameSize; }
// Includes the frames that still wait for a full frame and have not reached the encoder.
std::int64_t AacEncoder::framesAccepted() const { return state_->accepted; }

}  // namespace sonvella::audio
