/*
 * Reads audio files as sample frames on a timeline and writes samples or finished AAC packets into
 * MP4 files. For reading, FdIO feeds FFmpeg from a descriptor, nextBlock() decodes one block at a
 * time and places it by its timestamp, and read() copies from that block; seek() either moves
 * within it or restarts the decoder. For writing, AudioFileWriter sends samples through the
 * encoder, whose sink hands each packet to AacFileWriter and its muxer. The encoder has to finish
 * before the file does, because it still emits packets then. Failed system calls stay filesystem
 * errors and are kept apart from codec errors.
 */
#include "platform/audio/audio_file.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "platform/audio/ffmpeg_handles.h"
#include "platform/audio/mp4_audio_muxer.h"

namespace sonvella::audio {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr int kIOBufferSize = 1 << 16;

// FFmpeg's input over one file descriptor. It keeps the system's error of a failed call, so that a
// read error reaches the caller as the file error it is, not as a codec failure.
struct FdIO {
  files::UniqueFd fd;
  fs::path name;
  // Stays 0 until a system call fails and is not cleared afterwards, so State::fail() reports any
  // later failure as this file error.
  int lastErrno = 0;
  off_t position = 0;
  AVIOContext* context = nullptr;

  FdIO(files::UniqueFd descriptor, fs::path path) : fd(std::move(descriptor)), name(std::move(path)) {}
  // Frees the buffer through the context, because FFmpeg may have replaced the one that attach()
  // allocated, and does so first because freeing the context does not free it.
  ~FdIO() {
    if (context) {
      av_freep(&context->buffer);
      avio_context_free(&context);
    }
  }
  // FFmpeg holds a pointer to this object for its callbacks, so it must stay at one address.
  FdIO(const FdIO&) = delete;
  FdIO& operator=(const FdIO&) = delete;

  // Once the context exists it holds the buffer, and the destructor frees both; only if the
  // context cannot be made is the buffer freed here. The 0 makes the context read-only.
  void attach() {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
    if (!buffer) throw std::bad_alloc();
    context = avio_alloc_context(buffer, kIOBufferSize, 0, this, &readPacket, nullptr, &seek);
    if (!context) {
      av_free(buffer);
      throw std::bad_alloc();
    }
  }

  // Keeps the plain errno for the exception and returns the negated form that FFmpeg expects from
  // a callback.
  int remember(int error) {
    lastErrno = error;
    return AVERROR(error);
  }

  // Reads at a position of its own, never the descriptor's: readers of duplicates of one
  // descriptor, which share a position, may then run side by side.
  static int readPacket(void* opaque, uint8_t* buffer, int size) {
    auto* io = static_cast<FdIO*>(opaque);
    for (;;) {
      ssize_t n = ::pread(io->fd.get(), buffer, static_cast<size_t>(size), io->position);
      if (n > 0) {
        io->position += n;
        return static_cast<int>(n);
      }
      // End of file needs FFmpeg's own code, since a read callback must not report it as 0 bytes.
      if (n == 0) return AVERROR_EOF;
      // A read interrupted by a signal is simply repeated; any other error is kept and ends the
      // read.
      if (errno != EINTR) return io->remember(errno);
    }
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* io = static_cast<FdIO*>(opaque);
    // FFmpeg may add this flag bit to `whence`; with it left in, none of the comparisons below
    // would match.
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
      struct stat st{};
      if (::fstat(io->fd.get(), &st) != 0) return io->remember(errno);
      // This request only asks for the size, so the read position stays where it is.
      if (whence == AVSEEK_SIZE) return st.st_size;
      // Offsets from the end are usually negative: in a file of 1000 bytes, -100 gives position
      // 900.
      offset += st.st_size;
    } else if (whence == SEEK_CUR) {
      offset += io->position;
    } else if (whence != SEEK_SET) {
      return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    // A position beyond the end is accepted; the next read there reports end of file.
    io->position = offset;
    return offset;
  }

  [[noreturn]] void throwSystemError(const char* what) const {
    throw fs::filesystem_error(what, name, std::error_code(lastErrno, std::generic_category()));
  }
};

std::string describe(const fs::path& file, const std::string& what, int error) {
  std::string message = file.string() + ": " + what;
  if (error < 0) message += " (" + errorText(error) + ")";
  return message;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

struct AudioFileReader::State {
  // Declared first and so destroyed last: the demuxer below reads through its context and has to
  // be closed before it goes.
  FdIO io;
  FormatPtr format;
  CodecPtr decoder;
  ResamplerPtr converter;  // only when the decoder does not deliver planar float
  PacketPtr packet{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  AVStream* stream = nullptr;
  int rate = 0;
  int channels = 0;
  int frameSize = 1024;
  std::int64_t length = 0;
  std::int64_t startPts = 0;  // stream time of timeline frame 0

  std::int64_t position = 0;  // next frame to deliver
  // The decoded block in hand and where it lies on the timeline.
  std::vector<const float*> block;
  // Holds the samples that `block` points to when a conversion was needed; otherwise `block`
  // points straight into `frame`. Either way the pointers last only until the next block is
  // decoded.
  std::vector<std::vector<float>> converted;
  std::int64_t blockStart = 0;
  std::int64_t blockCount = 0;
  bool flushed = false;  // end of the packets sent to the decoder

  State(files::UniqueFd fd, const fs::path& name) : io(std::move(fd), name) {}

  // FFmpeg may turn a failed read into some error of its own, so a remembered system error takes
  // precedence over `what` and `error`.
  [[noreturn]] void fail(const std::string& what, int error = 0) const {
    if (io.lastErrno != 0) io.throwSystemError("cannot read audio file");
    throw AudioDecodingError("cannot decode " + describe(io.name, what, error));
  }

  void open() {
    silenceLibraryLog();
    if (!packet || !frame) throw std::bad_alloc();
    io.attach();
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw std::bad_alloc();
    raw->pb = io.context;
    // Marks the I/O context as the caller's, so that closing the demuxer leaves it for FdIO to
    // free.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure FFmpeg frees the context itself, which is why `format` takes it over only after
    // success.
    if (int e = avformat_open_input(&raw, io.name.c_str(), nullptr, nullptr); e < 0) fail("open", e);
    format.reset(raw);
    if (int e = avformat_find_stream_info(format.get(), nullptr); e < 0) fail("stream info", e);
    const AVCodec* codec = nullptr;
    int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0) fail("no audio stream", index);
    stream = format->streams[index];
    // Packets of other streams, such as a cover picture, are of no use here; nextBlock() skips
    // those that still arrive.
    for (unsigned i = 0; i < format->nb_streams; ++i)
      if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;

    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder) throw std::bad_alloc();
    if (int e = avcodec_parameters_to_context(decoder.get(), stream->codecpar); e < 0) fail("codec parameters", e);
    decoder->pkt_timebase = stream->time_base;
    // Only a wish: a decoder may deliver another format, which takeFrame() then converts.
    decoder->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
    // Priming and padding are placed by timestamps here, so the decoder must not drop samples.
    decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (int e = avcodec_open2(decoder.get(), codec, nullptr); e < 0) fail("open decoder", e);
    rate = decoder->sample_rate > 0 ? decoder->sample_rate : stream->codecpar->sample_rate;
    channels = decoder->ch_layout.nb_channels > 0 ? decoder->ch_layout.nb_channels : stream->codecpar->ch_layout.nb_channels;
    // Both are needed as positive values later: the rate is a divisor in the time conversions, and
    // the channel count sizes the plane arrays.
    if (rate <= 0 || channels <= 0) fail("no sample rate or channels");
    if (decoder->frame_size > 0) frameSize = decoder->frame_size;
    else if (stream->codecpar->frame_size > 0) frameSize = stream->codecpar->frame_size;

    // The demuxer has applied the edit list: the stream starts at the first presented frame and
    // lasts exactly the presented frames; priming packets carry earlier timestamps.
    if (stream->start_time != AV_NOPTS_VALUE) startPts = stream->start_time;
    // The stream's own duration is preferred. The container's, in microseconds, is the fallback:
    // 2500000 at 16000 Hz gives 40000 frames. With neither there is no end to read to, so opening
    // fails.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
      length = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    else if (format->duration > 0)
      length = av_rescale(format->duration, rate, AV_TIME_BASE);
    else
      fail("unknown length");
    block.resize(static_cast<size_t>(channels));
  }

  // Converts stream time to a frame on the timeline, negative for priming. With startPts 500, a
  // time base of 1/1000 and 48000 Hz, pts 750 is 250 ms in, which is frame 12000.
  std::int64_t timelineFrame(std::int64_t pts) const {
    return av_rescale_q(pts - startPts, stream->time_base, AVRational{1, rate});
  }

  // Makes the decoded frame in `frame` the block in hand.
  void takeFrame() {
    std::int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    // A block without any timestamp is taken to follow directly on the one before.
    blockStart = pts != AV_NOPTS_VALUE ? timelineFrame(pts) : blockStart + blockCount;
    blockCount = frame->nb_samples;
    // Packed float with a single channel is laid out just like planar float, so both can be used
    // without a copy.
    if (frame->format == AV_SAMPLE_FMT_FLTP || (frame->format == AV_SAMPLE_FMT_FLT && channels == 1)) {
      for (int c = 0; c < channels; ++c) block[static_cast<size_t>(c)] = reinterpret_cast<const float*>(frame->extended_data[c]);
      return;
    }
    // Built from the first frame that needs it and kept for later ones. Rate and channel layout
    // are the same on both sides, so only the sample format changes.
    if (!converter) {
      SwrContext* raw = nullptr;
      if (int e = swr_alloc_set_opts2(&raw, &frame->ch_layout, AV_SAMPLE_FMT_FLTP, frame->sample_rate, &frame->ch_layout,
                                      static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
          e < 0)
        fail("sample conversion", e);
      converter.reset(raw);
      if (int e = swr_init(converter.get()); e < 0) fail("sample conversion", e);
      converted.resize(static_cast<size_t>(channels));
    }
    std::vector<uint8_t*> out(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) {
      auto& plane = converted[static_cast<size_t>(c)];
      // The resize may move the samples, so the pointers are taken after it.
      plane.resize(static_cast<size_t>(frame->nb_samples));
      out[static_cast<size_t>(c)] = reinterpret_cast<uint8_t*>(plane.data());
      block[static_cast<size_t>(c)] = plane.data();
    }
    int n = swr_convert(converter.get(), out.data(), frame->nb_samples,
                        const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (n < 0) fail("sample conversion", n);
    // Counts what the converter delivered, so that read() does not run past the converted samples.
    blockCount = n;
  }

  // Decodes the next block; false at the end of the data.
  bool nextBlock() {
    for (;;) {
      // Releases the previous frame, after which pointers into it in `block` are no longer valid.
      av_frame_unref(frame.get());
      int e = avcodec_receive_frame(decoder.get(), frame.get());
      if (e == 0) {
        takeFrame();
        return true;
      }
      if (e == AVERROR_EOF) return false;
      if (e != AVERROR(EAGAIN)) fail("decode", e);
      // With the flush already sent there is no more input to give, so a decoder that still asks
      // for some ends the loop here.
      if (flushed) return false;
      e = av_read_frame(format.get(), packet.get());
      if (e == AVERROR_EOF) {
        flushed = true;
        // The null packet starts the flush. The loop goes on, because the decoder may still hold
        // frames to hand out.
        avcodec_send_packet(decoder.get(), nullptr);
        continue;
      }
      if (e < 0) fail("read", e);
      if (packet->stream_index != stream->index) {
        av_packet_unref(packet.get());
        continue;
      }
      // Priming packets are decoded like any other; their samples fall before frame 0.
      packet->flags &= ~AV_PKT_FLAG_DISCARD;
      e = avcodec_send_packet(decoder.get(), packet.get());
      // Released before the result is checked, so that the packet is not left holding data when
      // fail() throws.
      av_packet_unref(packet.get());
      if (e < 0) fail("decode", e);
    }
  }

  void seek(std::int64_t target) {
    // The end itself is a valid target; read() then delivers 0 frames.
    target = std::clamp<std::int64_t>(target, 0, length);
    // Reading on from the block in hand keeps the decoder's state: no restart needed.
    if (blockCount > 0 && target >= blockStart && target <= blockStart + blockCount && target >= position) {
      // With a block over 2048 to 3072 and position 2500, targets 2800 and 3072 end here, since
      // the next block follows on by itself. 2100 lies behind the position and takes the restart
      // below, though it is in the block.
      position = target;
      return;
    }
    position = target;
    // One AAC frame earlier: the decoder needs the preceding frame for the overlap of the first
    // delivered one; the lead-in is decoded and discarded.
    std::int64_t ts = startPts + av_rescale_q(target - frameSize, AVRational{1, rate}, stream->time_base);
    // Lands on a packet at or before `ts`. For target 5000 and 1024 per frame the aim is frame
    // 3976, and read() throws away what ends at or before 5000.
    if (int e = av_seek_frame(format.get(), stream->index, ts, AVSEEK_FLAG_BACKWARD); e < 0) fail("seek", e);
    // Drops what the decoder kept from the old place, which would otherwise mix into the first
    // samples after the jump. It also lets a flushed decoder take packets again.
    avcodec_flush_buffers(decoder.get());
    // An empty block at 0 makes the next read() decode first, whatever the position.
    blockCount = 0;
    blockStart = 0;
    flushed = false;
  }

  // Returns the number of frames delivered. It falls short of the request only at the end of the
  // timeline or when the data stops early, and is 0 at the end.
  std::int64_t read(std::span<float* const> planes, std::int64_t frames) {
    if (planes.size() < static_cast<size_t>(channels)) throw std::invalid_argument("too few sample planes");
    std::int64_t delivered = 0;
    // Keeps the encoder's padding out: with a length of 10000 and position 9500, a request for
    // 1024 frames becomes 500.
    frames = std::min(frames, length - position);
    while (delivered < frames) {
      // Also discards blocks that lie wholly before the position, such as priming over -1024 to 0
      // when reading starts at frame 0.
      if (position >= blockStart + blockCount) {
        if (!nextBlock()) break;
        continue;
      }
      std::int64_t n;
      // With position 1024 and the next block at 2048, up to 1024 zeros are delivered before the
      // block is touched.
      if (position < blockStart) {
        // Timestamps that skip ahead leave a gap in the timeline: silence.
        n = std::min(blockStart - position, frames - delivered);
        for (int c = 0; c < channels; ++c) std::fill_n(planes[static_cast<size_t>(c)] + delivered, n, 0.0f);
      } else {
        // The position may lie inside the block: after a seek to 5000, a block of 1024 at 4096 is
        // entered at offset 904 and gives at most 120 frames.
        std::int64_t offset = position - blockStart;
        n = std::min(blockCount - offset, frames - delivered);
        for (int c = 0; c < channels; ++c)
          std::memcpy(planes[static_cast<size_t>(c)] + delivered, block[static_cast<size_t>(c)] + offset,
                      static_cast<size_t>(n) * sizeof(float));
      }
      delivered += n;
      position += n;
    }
    return delivered;
  }
};

AudioFileReader::AudioFileReader(const fs::path& file)
    : AudioFileReader(files::openFile(file, O_RDONLY | O_CLOEXEC), file) {}

AudioFileReader::AudioFileReader(files::UniqueFd fd, const fs::path& name)
    : state_(std::make_unique<State>(std::move(fd), name)) {
  // Opened only once State is in place on the heap, since FFmpeg is given the address of its `io`
  // member.
  state_->open();
}

AudioFileReader::~AudioFileReader() = default;

int AudioFileReader::sampleRate() const { return state_->rate; }
int AudioFileReader::channelCount() const { return state_->channels; }
std::int64_t AudioFileReader::lengthInFrames() const { return state_->length; }
void AudioFileReader::seek(std::int64_t frame) { state_->seek(frame); }
std::int64_t AudioFileReader::read(std::span<float* const> planes, std::int64_t frames) {
  return state_->read(planes, frames);
}

// ---------------------------------------------------------------------------------------------
// Writers

struct AacFileWriter::State {
  // Must stay ahead of `muxer`, which is built from this descriptor's number: members are
  // initialised in the order of declaration and destroyed in reverse.
  files::UniqueFd fd;
  fs::path name;
  Mp4AudioMuxer muxer;
  bool finished = false;

  State(files::UniqueFd descriptor, const fs::path& path) : fd(std::move(descriptor)), name(path), muxer(fd.get(), path) {}
};

AacFileWriter::AacFileWriter(files::UniqueFd fd, const fs::path& name, std::int64_t expectedPackets)
    : state_(std::make_unique<State>(std::move(fd), name)) {
  state_->muxer.begin(expectedPackets);
}

AacFileWriter::~AacFileWriter() = default;

// `duration` is in sample frames, as the encoder reports it for each packet.
void AacFileWriter::add(std::span<const std::uint8_t> data, std::int64_t duration) {
  if (state_->finished) throw std::logic_error("audio file already finished");
  state_->muxer.addPacket(data.data(), static_cast<int>(data.size()), duration);
}

// The stream format is needed only here, at the end. `presentedFrames` counts real input, without
// priming or padding. A call after a successful one does nothing.
void AacFileWriter::finish(const AacStreamFormat& format, std::int64_t presentedFrames) {
  if (state_->finished) return;
  Mp4TrackInfo track;
  track.sampleRate = format.sampleRate;
  track.channels = format.channels;
  track.audioSpecificConfig = format.audioSpecificConfig;
  track.priming = format.priming;
  track.presentedFrames = presentedFrames;
  state_->muxer.finish(track);
  // Set only after the muxer succeeded, so a call that threw there does not count as finished.
  state_->finished = true;
  // The descriptor is released first so that UniqueFd does not close it a second time. The result
  // is checked because a delayed write error can surface only at close; after EINTR the close must
  // not be repeated, as the number may already belong to another file.
  if (::close(state_->fd.release()) != 0 && errno != EINTR) files::throwErrno("cannot close", state_->name, errno);
}

AacFileTiming readAacFileTiming(int fd, const fs::path& name) {
  try {
    const Mp4TrackTiming timing = readTrackTiming(fd, name);
    return {timing.timescale, timing.presentedFrames, timing.priming};
  } catch (const fs::filesystem_error&) {
    // A filesystem_error is itself a runtime_error, so without this earlier handler a disk error
    // would become a decoding error below.
    throw;
  } catch (const std::runtime_error& e) {
    throw AudioDecodingError(e.what());
  }
}

struct AudioFileWriter::State {
  AacEncoder encoder;
  AacFileWriter file;
  fs::path name;
  AacPacketSink sink;

  State(files::UniqueFd fd, const fs::path& path, const AudioOutputSettings& settings)
      : encoder(settings), file(std::move(fd), path, expectedPackets(settings)), name(path) {
    // The sink captures `this`, which works because State lives behind a unique_ptr and keeps its
    // address when the pointer moves.
    sink = [this](const AacPacket& packet) { file.add(packet.data, packet.duration); };
  }

  // Priming, the frames, and the padding of the last packet.
  static std::int64_t expectedPackets(const AudioOutputSettings& settings) {
    // For 240000 expected frames this is 234 plus 3, or 237 packets. 0 means that the caller gave
    // no number.
    return settings.expectedFrames > 0 ? settings.expectedFrames / 1024 + 3 : 0;
  }

  // Encoder failures name the file they were meant for.
  template <typename F>
  void named(F&& f) {
    // Wraps encoder errors only; other exceptions pass through unchanged.
    try {
      f();
    } catch (const AudioEncodingError& e) {
      throw AudioEncodingError(name.string() + ": " + e.what());
    }
  }
};

// The path must not exist yet: O_EXCL makes the open fail instead of overwriting a file.
AudioFileWriter::AudioFileWriter(const fs::path& file, const AudioOutputSettings& settings)
    : AudioFileWriter(files::openFile(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644), file, settings) {}

AudioFileWriter::AudioFileWriter(files::UniqueFd fd, const fs::path& name, const AudioOutputSettings& settings) {
  try {
    // named() belongs to State, which does not exist while it is being built, so the file name is
    // added to encoder errors here instead.
    state_ = std::make_unique<State>(std::move(fd), name, settings);
  } catch (const AudioEncodingError& e) {
    throw AudioEncodingError(name.string() + ": " + e.what());
  }
}

AudioFileWriter::~AudioFileWriter() = default;

// Full packets reach the muxer before this returns, while a remainder shorter than one packet
// waits in the encoder.
void AudioFileWriter::write(std::span<const float* const> planes, std::int64_t frames) {
  state_->named([&] { state_->encoder.encode(planes, frames, state_->sink); });
}

void AudioFileWriter::finish() {
  // Comes first because the encoder's last packets still go through the sink, and the file refuses
  // packets once it is finished.
  state_->named([&] { state_->encoder.finish(state_->sink); });
  // The number of frames put in becomes the presented length, so priming and padding stay outside
  // the timeline that a reader sees.
  state_->file.finish(state_->encoder.format(), state_->encoder.framesAccepted());
}

std::int64_t AudioFileWriter::framesWritten() const { return state_->encoder.framesAccepted(); }

}  // namespace sonvella::audio
