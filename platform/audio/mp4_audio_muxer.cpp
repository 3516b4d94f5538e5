#include "platform/audio/mp4_audio_muxer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/files.h"

namespace sonvella::audio::detail {
namespace {

constexpr size_t kFlushBytes = 1 << 16;
constexpr std::uint32_t kPacketsPerChunk = 64;  // about 2.7 s of 24 kHz audio per chunk
constexpr size_t kRateWindow = 24;              // packets in about one second, for the peak bit rate

// A box built in memory: big-endian fields, nested boxes with their sizes filled in.
class Box {
 public:
  explicit Box(const char (&type)[5]) {
    u32(0);
    bytes_.append(type, 4);
  }
  Box& u8(std::uint32_t v) {
    bytes_.push_back(static_cast<char>(v & 0xff));
    return *this;
  }
  Box& u16(std::uint32_t v) { return u8(v >> 8).u8(v); }
  Box& u24(std::uint32_t v) { return u8(v >> 16).u8(v >> 8).u8(v); }
  Box& u32(std::uint32_t v) { return u16(v >> 16).u16(v); }
  Box& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  Box& zeros(size_t n) {
    bytes_.append(n, '\0');
    return *this;
  }
  Box& text(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  Box& fullBox(std::uint32_t version, std::uint32_t flags) { return u8(version).u24(flags); }
  Box& add(const Box& child) { return text(child.bytes()); }
  Box& matrix() {
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
    return *this;
  }
  // An MPEG-4 descriptor: tag, length in the four-byte form, body.
  Box& descriptor(std::uint32_t tag, std::string_view body) {
    auto n = static_cast<std::uint32_t>(body.size());
    u8(tag).u8(0x80 | ((n >> 21) & 0x7f)).u8(0x80 | ((n >> 14) & 0x7f)).u8(0x80 | ((n >> 7) & 0x7f)).u8(n & 0x7f);
    return text(body);
  }
  // The box with its size field set; `extra` bytes of content follow it outside this object.
  std::string finished(std::uint64_t extra = 0) const {
    std::string out = bytes_;
    std::uint64_t size = out.size() + extra;
    if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("MPEG-4 box too large");
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    return out;
  }
  std::string bytes() const { return finished(); }

 private:
  std::string bytes_;
};

std::string bigEndian(std::uint64_t v, int width) {
  std::string out(static_cast<size_t>(width), '\0');
  for (int i = width - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

// Big-endian reads of an index through pread.
class IndexReader {
 public:
  IndexReader(int fd, const std::filesystem::path& name) : fd_(fd), name_(name) {}

  std::uint64_t number(std::uint64_t at, int width) const {
    std::uint8_t bytes[8] = {};
    read(at, bytes, static_cast<size_t>(width));
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | bytes[i];
    return v;
  }

  // The box of `type` among those in [from, to): where its content starts and ends.
  std::pair<std::uint64_t, std::uint64_t> find(std::uint64_t from, std::uint64_t to, std::string_view type) const {
    while (from + 8 <= to) {
      std::uint64_t size = number(from, 4), header = 8;
      char name[4];
      read(from + 4, name, 4);
      if (size == 1) {
        size = number(from + 8, 8);
        header = 16;
      }
      if (size < header || from + size > to) break;
      if (std::string_view(name, 4) == type) return {from + header, from + size};
      from += size;
    }
    throw std::runtime_error(name_.string() + ": no " + std::string(type) + " box where the index needs one");
  }

 private:
  void read(std::uint64_t at, void* into, size_t size) const {
    auto* p = static_cast<char*>(into);
    while (size > 0) {
      ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) files::throwErrno("cannot read", name_, errno);
      if (n == 0) throw std::runtime_error(name_.string() + ": the index ends early");
      p += n;
      at += static_cast<std::uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
  }

  int fd_;
  const std::filesystem::path& name_;
};

}  // namespace

Mp4TrackTiming readTrackTiming(int fd, const std::filesystem::path& name) {
  const struct ::stat st = files::statOf(fd, name);
  const IndexReader in(fd, name);
  const auto [moov, moovEnd] = in.find(0, static_cast<std::uint64_t>(st.st_size), "moov");
  const auto [mvhd, mvhdEnd] = in.find(moov, moovEnd, "mvhd");
  const auto [trak, trakEnd] = in.find(moov, moovEnd, "trak");
  const auto [edts, edtsEnd] = in.find(trak, trakEnd, "edts");
  const auto [elst, elstEnd] = in.find(edts, edtsEnd, "elst");
  Mp4TrackTiming timing;
  const bool wideMovie = in.number(mvhd, 1) == 1;
  timing.timescale = static_cast<std::int64_t>(in.number(mvhd + (wideMovie ? 20 : 12), 4));
  if (in.number(elst + 4, 4) != 1) throw std::runtime_error(name.string() + ": not one edit");
  const bool wideEdit = in.number(elst, 1) == 1;
  timing.presentedFrames = static_cast<std::int64_t>(in.number(elst + 8, wideEdit ? 8 : 4));
  timing.priming = static_cast<std::int64_t>(in.number(elst + (wideEdit ? 16 : 12), wideEdit ? 8 : 4));
  return timing;
}

Mp4AudioMuxer::Mp4AudioMuxer(int fd, std::filesystem::path name) : fd_(fd), name_(std::move(name)) {
  pending_.reserve(kFlushBytes + 4096);
}

void Mp4AudioMuxer::put(const void* data, size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  pending_.insert(pending_.end(), p, p + size);
  if (pending_.size() >= kFlushBytes) flush();
}

void Mp4AudioMuxer::flush() {
  files::writeAll(fd_, std::string_view(reinterpret_cast<const char*>(pending_.data()), pending_.size()), name_);
  written_ += pending_.size();
  pending_.clear();
}

void Mp4AudioMuxer::begin(std::int64_t expectedPackets) {
  if (expectedPackets > 0) sizes_.reserve(static_cast<size_t>(expectedPackets));
  Box ftyp("ftyp");
  ftyp.text("M4A ").u32(0).text("M4A ").text("mp42").text("isom");
  std::string header = ftyp.bytes();
  put(header.data(), header.size());
  // The media data box with a 64-bit size, filled in by finish().
  mdatStart_ = written_ + pending_.size();
  std::string mdat = bigEndian(1, 4) + "mdat" + bigEndian(0, 8);
  put(mdat.data(), mdat.size());
}

void Mp4AudioMuxer::addPacket(const std::uint8_t* data, int size, std::int64_t duration) {
  if (size <= 0 || size > std::numeric_limits<std::uint16_t>::max() || duration < 0 ||
      duration > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("AAC packet out of range");
  put(data, static_cast<size_t>(size));
  sizes_.push_back(static_cast<std::uint16_t>(size));
  auto d = static_cast<std::uint32_t>(duration);
  if (!durations_.empty() && durations_.back().second == d) ++durations_.back().first;
  else durations_.emplace_back(1, d);
  mediaDuration_ += d;
  payloadBytes_ += static_cast<std::uint64_t>(size);
  maxPacket_ = std::max<std::uint32_t>(maxPacket_, static_cast<std::uint32_t>(size));
  windowBytes_ += static_cast<std::uint64_t>(size);
  if (sizes_.size() > kRateWindow) windowBytes_ -= sizes_[sizes_.size() - 1 - kRateWindow];
  maxWindowBytes_ = std::max(maxWindowBytes_, windowBytes_);
}

void Mp4AudioMuxer::finish(const Mp4TrackInfo& track) {
  flush();
  const std::uint64_t mdatEnd = written_;
  const std::uint64_t payloadStart = mdatStart_ + 16;
  std::string mdatSize = bigEndian(mdatEnd - mdatStart_, 8);
  if (::pwrite(fd_, mdatSize.data(), mdatSize.size(), static_cast<off_t>(mdatStart_ + 8)) != 8)
    files::throwErrno("cannot write", name_, errno == 0 ? EIO : errno);

  const auto rate = static_cast<std::uint32_t>(track.sampleRate);
  const std::uint64_t packets = sizes_.size();
  const auto presented = static_cast<std::uint64_t>(track.presentedFrames);
  const bool wide = std::max(presented, mediaDuration_) > std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t version = wide ? 1 : 0;
  auto times = [&](Box& b, std::uint64_t duration) -> Box& {  // creation, modification, scale, duration
    if (wide) return b.u64(0).u64(0).u32(rate).u64(duration);
    return b.u32(0).u32(0).u32(rate).u32(static_cast<std::uint32_t>(duration));
  };

  Box mvhd("mvhd");
  times(mvhd.fullBox(version, 0), presented).u32(0x00010000).u16(0x0100).zeros(10).matrix().zeros(24).u32(2);

  Box tkhd("tkhd");
  tkhd.fullBox(version, 3);  // enabled, in the movie
  if (wide) tkhd.u64(0).u64(0).u32(1).u32(0).u64(presented);
  else tkhd.u32(0).u32(0).u32(1).u32(0).u32(static_cast<std::uint32_t>(presented));
  tkhd.zeros(8).u16(0).u16(1).u16(0x0100).u16(0).matrix().u32(0).u32(0);

  // The edit list presents exactly the frames written: it skips the priming and ends before
  // the padding of the last packet.
  Box elst("elst");
  elst.fullBox(version, 0).u32(1);
  if (wide) elst.u64(presented).u64(static_cast<std::uint64_t>(track.priming));
  else elst.u32(static_cast<std::uint32_t>(presented)).u32(static_cast<std::uint32_t>(track.priming));
  elst.u16(1).u16(0);
  Box edts("edts");
  edts.add(elst);

  Box mdhd("mdhd");
  times(mdhd.fullBox(version, 0), mediaDuration_).u16(0x55c4).u16(0);  // language "und"
  Box hdlr("hdlr");
  hdlr.fullBox(0, 0).u32(0).text("soun").zeros(12).text("SoundHandler").u8(0);
  Box smhd("smhd");
  smhd.fullBox(0, 0).u16(0).u16(0);
  Box url("url ");
  url.fullBox(0, 1);
  Box dref("dref");
  dref.fullBox(0, 0).u32(1).add(url);
  Box dinf("dinf");
  dinf.add(dref);

  const double seconds = static_cast<double>(mediaDuration_) / rate;
  const auto averageRate = static_cast<std::uint32_t>(seconds > 0 ? payloadBytes_ * 8 / seconds : 0);
  const auto windowSeconds = static_cast<double>(kRateWindow) * 1024 / rate;
  const auto peakRate = std::max(averageRate, static_cast<std::uint32_t>(maxWindowBytes_ * 8 / windowSeconds));
  Box config("tmp!");
  config.u8(0x40).u8(0x15).u24(maxPacket_).u32(peakRate).u32(averageRate);  // MPEG-4 audio stream
  config.descriptor(0x05, track.audioSpecificConfig);
  std::string configBody = config.bytes().substr(8);
  Box es("tmp!");
  es.u16(1).u8(0).descriptor(0x04, configBody).descriptor(0x06, std::string(1, '\x02'));
  Box esds("esds");
  esds.fullBox(0, 0).descriptor(0x03, es.bytes().substr(8));
  Box mp4a("mp4a");
  mp4a.zeros(6).u16(1).u16(0).u16(0).u32(0).u16(static_cast<std::uint32_t>(track.channels)).u16(16).u16(0).u16(0)
      .u32(rate << 16).add(esds);
  Box stsd("stsd");
  stsd.fullBox(0, 0).u32(1).add(mp4a);

  Box stts("stts");
  stts.fullBox(0, 0).u32(static_cast<std::uint32_t>(durations_.size()));
  for (const auto& [count, duration] : durations_) stts.u32(count).u32(duration);

  const std::uint64_t chunks = (packets + kPacketsPerChunk - 1) / kPacketsPerChunk;
  const std::uint32_t lastChunk = static_cast<std::uint32_t>(packets % kPacketsPerChunk);
  Box stsc("stsc");
  stsc.fullBox(0, 0).u32(lastChunk != 0 && chunks > 1 ? 2 : (chunks > 0 ? 1 : 0));
  if (chunks > 0) stsc.u32(1).u32(chunks == 1 && lastChunk != 0 ? lastChunk : kPacketsPerChunk).u32(1);
  if (lastChunk != 0 && chunks > 1) stsc.u32(static_cast<std::uint32_t>(chunks)).u32(lastChunk).u32(1);

  const bool offsets64 = mdatEnd > std::numeric_limits<std::uint32_t>::max();
  Box stsz("stsz");
  stsz.fullBox(0, 0).u32(0).u32(static_cast<std::uint32_t>(packets));
  Box stco(offsets64 ? "co64" : "stco");
  stco.fullBox(0, 0).u32(static_cast<std::uint32_t>(chunks));
  const std::uint64_t stszEntries = 4 * packets, stcoEntries = (offsets64 ? 8 : 4) * chunks;

  // The two large tables are streamed after the boxes that enclose them.
  const std::string stszHead = stsz.finished(stszEntries), stcoHead = stco.finished(stcoEntries);
  Box stbl("stbl");
  stbl.add(stsd).add(stts).add(stsc);
  const std::uint64_t tables = stszHead.size() + stszEntries + stcoHead.size() + stcoEntries;
  Box minf("minf");
  minf.add(smhd).add(dinf);
  const std::string stblHead = stbl.finished(tables);
  Box mdia("mdia");
  mdia.add(mdhd).add(hdlr);
  const std::uint64_t minfContent = stblHead.size() + tables;
  const std::string minfHead = minf.finished(minfContent);
  const std::uint64_t mdiaContent = minfHead.size() + minfContent;
  const std::string mdiaHead = mdia.finished(mdiaContent);
  Box trak("trak");
  trak.add(tkhd).add(edts);
  const std::uint64_t trakContent = mdiaHead.size() + mdiaContent;
  const std::string trakHead = trak.finished(trakContent);
  Box moov("moov");
  moov.add(mvhd);
  const std::string moovHead = moov.finished(trakHead.size() + trakContent);

  for (const std::string* part : {&moovHead, &trakHead, &mdiaHead, &minfHead, &stblHead, &stszHead})
    put(part->data(), part->size());
  for (std::uint16_t size : sizes_) {
    std::string entry = bigEndian(size, 4);
    put(entry.data(), 4);
  }
  put(stcoHead.data(), stcoHead.size());
  std::uint64_t offset = payloadStart;
  std::uint64_t index = 0;
  for (std::uint16_t size : sizes_) {
    if (index++ % kPacketsPerChunk == 0) {
      std::string entry = bigEndian(offset, offsets64 ? 8 : 4);
      put(entry.data(), entry.size());
    }
    offset += size;
  }
  flush();
}

}  // namespace sonvella::audio::detail
