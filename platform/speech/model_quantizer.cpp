#include "platform/speech/model_quantizer.h"

#include <common-ggml.h>
#include <fcntl.h>
#include <ggml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <streambuf>
#include <vector>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "platform/speech/speech_engine.h"

namespace sonvella::speech {
namespace {
namespace fs = std::filesystem;

const std::map<std::string, ggml_ftype>& supportedTypes() {
  static const std::map<std::string, ggml_ftype> types = {{"q4_0", GGML_FTYPE_MOSTLY_Q4_0},
                                                          {"q4_1", GGML_FTYPE_MOSTLY_Q4_1},
                                                          {"q5_0", GGML_FTYPE_MOSTLY_Q5_0},
                                                          {"q5_1", GGML_FTYPE_MOSTLY_Q5_1},
                                                          {"q8_0", GGML_FTYPE_MOSTLY_Q8_0}};
  return types;
}

[[noreturn]] void notAModel(const fs::path& source, const char* why) {
  throw SpeechEngineError("not a Whisper model file that can be quantized: " + source.string() + " (" + why + ")");
}

// Reads a file through our own descriptor so that every refill can report progress and stop the
// quantizer by throwing (the stream rethrows because its badbit exception is set).
class ProgressReadBuffer : public std::streambuf {
 public:
  ProgressReadBuffer(int fd, fs::path path, std::int64_t total, std::function<void(std::int64_t, std::int64_t)> hook)
      : fd_(fd), path_(std::move(path)), total_(total), hook_(std::move(hook)), buffer_(1 << 20) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do n = ::read(fd_, buffer_.data(), buffer_.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) files::throwErrno("cannot read", path_, errno);
    if (n == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    processed_ += n;
    if (hook_) hook_(processed_, total_);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  fs::path path_;
  std::int64_t total_;
  std::int64_t processed_ = 0;
  std::function<void(std::int64_t, std::int64_t)> hook_;
  std::vector<char> buffer_;
};

// Writes through our own descriptor, so the file can be created exclusively and flushed to disk,
// and hashes what it writes, so the result need not be read again.
class WriteBuffer : public std::streambuf {
 public:
  WriteBuffer(int fd, fs::path path) : fd_(fd), path_(std::move(path)), buffer_(1 << 20) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

 protected:
  int_type overflow(int_type c) override {
    flushBuffer();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    flushBuffer();
    return 0;
  }

 private:
  void flushBuffer() {
    const auto bytes = static_cast<size_t>(pptr() - pbase());
    files::writeAll(fd_, std::string_view(pbase(), bytes), path_);
    digest_.update(pbase(), bytes);
    written_ += static_cast<std::int64_t>(bytes);
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

 public:
  // After the last flush.
  QuantizedFile result() { return QuantizedFile{written_, digest_.finishHex()}; }

 private:
  Sha256 digest_;
  std::int64_t written_ = 0;
  int fd_;
  fs::path path_;
  std::vector<char> buffer_;
};

// Points standard output and error at /dev/null while alive; `around` restores them for a call.
class SilencedOutput {
 public:
  SilencedOutput() {
    std::fflush(nullptr);
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int fd : {1, 2}) saved_[fd - 1] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    silence();
  }
  ~SilencedOutput() { restore(); for (int fd : saved_) if (fd >= 0) ::close(fd); if (null_ >= 0) ::close(null_); }
  SilencedOutput(const SilencedOutput&) = delete;
  SilencedOutput& operator=(const SilencedOutput&) = delete;

  template <typename Call>
  void around(const Call& call) {
    restore();
    try {
      call();
    } catch (...) {
      silence();
      throw;
    }
    silence();
  }

 private:
  void silence() {
    std::fflush(nullptr);
    if (null_ >= 0)
      for (int fd : {1, 2}) ::dup2(null_, fd);
  }
  void restore() {
    std::fflush(nullptr);
    for (int fd : {1, 2}) {
      if (saved_[fd - 1] >= 0) ::dup2(saved_[fd - 1], fd);
      else ::close(fd);
    }
  }

  int null_ = -1;
  int saved_[2] = {-1, -1};
};

template <typename T>
T readValue(std::istream& in, const fs::path& source) {
  T value{};
  if (!in.read(reinterpret_cast<char*>(&value), sizeof value)) notAModel(source, "truncated header");
  return value;
}

template <typename T>
void writeValue(std::ostream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

void copyBytes(std::istream& in, std::ostream& out, std::size_t count, const fs::path& source) {
  std::vector<char> bytes(count);
  if (count > 0 && !in.read(bytes.data(), static_cast<std::streamsize>(count))) notAModel(source, "truncated header");
  out.write(bytes.data(), static_cast<std::streamsize>(count));
}

// Everything before the tensors, as whisper.cpp's quantize tool copies it: magic, hyperparameters
// with the new weight type, mel filters and vocabulary. Sizes are bounded so a damaged file
// cannot make us allocate without limit.
void copyHeader(std::istream& in, std::ostream& out, ggml_ftype ftype, const fs::path& source) {
  const auto magic = readValue<std::uint32_t>(in, source);
  if (magic != GGML_FILE_MAGIC) notAModel(source, "bad magic");
  writeValue(out, magic);
  for (int i = 0; i < 10; ++i) writeValue(out, readValue<std::int32_t>(in, source));
  const auto sourceType = readValue<std::int32_t>(in, source);
  const std::int32_t weights = sourceType % GGML_QNT_VERSION_FACTOR;
  if (weights != GGML_FTYPE_ALL_F32 && weights != GGML_FTYPE_MOSTLY_F16) notAModel(source, "weights already quantized");
  writeValue(out, static_cast<std::int32_t>(GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + ftype));

  const auto mels = readValue<std::int32_t>(in, source);
  const auto fft = readValue<std::int32_t>(in, source);
  if (mels <= 0 || fft <= 0 || mels > 1024 || fft > 4096) notAModel(source, "bad mel filters");
  writeValue(out, mels);
  writeValue(out, fft);
  copyBytes(in, out, static_cast<std::size_t>(mels) * static_cast<std::size_t>(fft) * sizeof(float), source);

  const auto words = readValue<std::int32_t>(in, source);
  if (words < 0 || words > (1 << 20)) notAModel(source, "bad vocabulary size");
  writeValue(out, words);
  for (std::int32_t i = 0; i < words; ++i) {
    const auto length = readValue<std::uint32_t>(in, source);
    if (length > (1u << 16)) notAModel(source, "bad vocabulary entry");
    writeValue(out, length);
    copyBytes(in, out, length, source);
  }
}

}  // namespace

bool isSupportedQuantization(const std::string& type) { return supportedTypes().count(type) != 0; }

QuantizedFile quantizeModelFile(const fs::path& source, const fs::path& destination, const std::string& type,
                       const QuantizationProgress& progress) {
  auto found = supportedTypes().find(type);
  if (found == supportedTypes().end()) throw SpeechEngineError("unsupported quantization type " + type);
  const ggml_ftype ftype = found->second;

  // Fills ggml's half-precision tables, as the engine's own tool does first.
  static const bool tablesReady = [] {
    ggml_init_params parameters = {0, nullptr, false};
    ggml_free(ggml_init(parameters));
    return true;
  }();
  (void)tablesReady;

  std::uintmax_t size = 0;
  files::UniqueFd input = files::openRegularFile(source, &size);
  files::UniqueFd output = files::openFile(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);

  SilencedOutput silenced;
  ProgressReadBuffer reading(input.get(), source, static_cast<std::int64_t>(size),
                             [&](std::int64_t processed, std::int64_t total) {
                               if (progress) silenced.around([&] { progress(processed, total); });
                             });
  WriteBuffer writing(output.get(), destination);
  // The engine's quantizer takes file streams; ours carry our buffers instead of their own.
  std::ifstream in;
  std::ofstream out;
  static_cast<std::ios&>(in).rdbuf(&reading);
  static_cast<std::ios&>(out).rdbuf(&writing);
  in.clear();
  out.clear();
  in.exceptions(std::ios::badbit);
  out.exceptions(std::ios::badbit);

  copyHeader(in, out, ftype, source);
  // The tensors whisper.cpp's tool keeps at full precision; every other 2-D weight is quantized.
  // The source's digest was checked before this runs, so its tensor records are trusted.
  const std::vector<std::string> keep = {"encoder.conv1.bias", "encoder.conv2.bias", "encoder.positional_embedding",
                                         "decoder.positional_embedding"};
  if (!ggml_common_quantize_0(in, out, ftype, {".*"}, keep))
    throw SpeechEngineError("the speech engine could not quantize " + source.string());
  out.flush();
  files::fsyncFd(output.get(), destination);
  return writing.result();
}

}  // namespace sonvella::speech
