/*
 * Decodes a whole audio file into memory through FFmpeg. Packets of one stream go to the decoder,
 * and its frames go to a resampler that changes format, rate and channel count in one pass and
 * appends to a single vector. The two lambdas share the decoder, the frame, the resampler and that
 * vector. The decoder is drained to its end before the resampler is flushed, which keeps the
 * samples in order and the tail complete.
 */
#include "platform/audio/audio_decoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <memory>
#include <string>

#include "platform/audio/ffmpeg_handles.h"

namespace sonvella::audio {
namespace {

using namespace detail;

// FFmpeg's error codes are negative, so the default 0 leaves the message without a library reason.
[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what, int error = 0) {
  std::string message = "cannot decode " + file.string() + ": " + what;
  if (error < 0) message += " (" + errorText(error) + ")";
  throw AudioDecodingError(message);
}

}  // namespace

std::vector<float> decodeMonoSamples(const std::filesystem::path& file, int sampleRate) {
  silenceLibraryLog();
  AVFormatContext* rawFormat = nullptr;
  // On failure FFmpeg frees the context itself, so the owning handle takes the pointer only after
  // success.
  if (int e = avformat_open_input(&rawFormat, file.c_str(), nullptr, nullptr); e < 0) fail(file, "open", e);
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  if (int e = avformat_find_stream_info(format.get(), nullptr); e < 0) fail(file, "stream info", e);

  const AVCodec* codec = nullptr;
  // FFmpeg picks the audio stream it ranks best, which need not be the first one; the index later
  // filters the packets.
  int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0) fail(file, "no audio stream", stream);
  std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
  if (!decoder) fail(file, "out of memory");
  if (int e = avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar); e < 0)
    fail(file, "codec parameters", e);
  if (int e = avcodec_open2(decoder.get(), codec, nullptr); e < 0) fail(file, "open decoder", e);
  if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&decoder->ch_layout, decoder->ch_layout.nb_channels);

  // Every input channel enters the single output channel with weight 1: a sum, not an average.
  const int channels = decoder->ch_layout.nb_channels;
  if (channels <= 0) fail(file, "no channels");
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* rawResampler = nullptr;
  if (int e = swr_alloc_set_opts2(&rawResampler, &mono, AV_SAMPLE_FMT_FLT, sampleRate, &decoder->ch_layout,
                                  decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
      e < 0)
    fail(file, "resampler", e);
  std::unique_ptr<SwrContext, ResamplerFreer> resampler(rawResampler);
  // One weight for each input channel: stereo samples 0.5 and 0.25 give 0.75. The matrix must be
  // set before swr_init, which would otherwise build its own.
  std::vector<double> matrix(static_cast<size_t>(channels), 1.0);
  if (int e = swr_set_matrix(resampler.get(), matrix.data(), channels); e < 0) fail(file, "mix matrix", e);
  if (int e = swr_init(resampler.get()); e < 0) fail(file, "resampler", e);

  std::vector<float> samples;
  // Only a hint to avoid reallocations: 60 seconds at 16000 Hz reserve 960000 samples plus one
  // second of slack.
  if (format->duration > 0)
    samples.reserve(static_cast<size_t>(format->duration / double(AV_TIME_BASE) * sampleRate) + sampleRate);
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!packet || !frame) fail(file, "out of memory");

  // Grows the vector to the resampler's upper bound, converts in place, then trims to what was
  // produced. The output pointer is taken after the resize because growing may move the storage.
  auto convert = [&](const uint8_t** input, int count) {
    int capacity = swr_get_out_samples(resampler.get(), count);
    if (capacity < 0) fail(file, "resample", capacity);
    size_t offset = samples.size();
    samples.resize(offset + static_cast<size_t>(capacity));
    uint8_t* output = reinterpret_cast<uint8_t*>(samples.data() + offset);
    int produced = swr_convert(resampler.get(), &output, capacity, input, count);
    if (produced < 0) fail(file, "resample", produced);
    samples.resize(offset + static_cast<size_t>(produced));
  };
  auto drain = [&]() {
    for (;;) {
      int e = avcodec_receive_frame(decoder.get(), frame.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
      if (e < 0) fail(file, "decode", e);
      convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame.get());
    }
  };

  for (;;) {
    int e = av_read_frame(format.get(), packet.get());
    if (e == AVERROR_EOF) break;
    if (e < 0) fail(file, "read", e);
    if (packet->stream_index == stream) {
      int sent = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) fail(file, "decode", sent);
      drain();
    } else {
      av_packet_unref(packet.get());
    }
  }
  // A null packet tells the decoder that the input is over, so the next drain also returns the
  // frames it was holding back.
  if (int e = avcodec_send_packet(decoder.get(), nullptr); e < 0 && e != AVERROR_EOF) fail(file, "decode", e);
  drain();
  convert(nullptr, 0);  // flush what the resampler still holds
  return samples;
}

}  // namespace sonvella::audio
