// Writes a random-weight Whisper model and voice-activity model in whisper.cpp's GGML formats,
// plus a tokenizer folder whose vocabulary matches the model's, for tests and benchmarks that
// must run the real engine without the real model.
//
//   make_speech_test_model OUTPUT_FOLDER [--dimensions tiny|large-v3-turbo] [--vad-gain G]
//
// The folder receives model/ggml-test.bin (f16), model/ggml-silero-test.bin and tokenizer/ with
// vocab.json, added_tokens.json and the other tokenizer file names. The vocabulary has the full
// large-v3 layout (51866 identifiers, 100 languages). "--vad-gain" scales how loud audio must be
// for the voice-activity model to call it speech.
#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kTextVocabulary = 50257;  // byte-level tokens before "<|endoftext|>"
constexpr int kVocabulary = 51866;
constexpr int kLanguages = 100;

struct Dimensions {
  int audioState, audioHeads, audioLayers, textState, textHeads, textLayers;
};

// Deterministic generator, so every run writes the same bytes.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  double uniform() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
  float normal(float scale) {
    double u1 = uniform() + 1e-12, u2 = uniform();
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2)) * scale;
  }
};

class GgmlWriter {
 public:
  explicit GgmlWriter(const fs::path& file) : out_(file, std::ios::binary) {
    if (!out_) throw std::runtime_error("cannot write " + file.string());
  }
  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void text(const std::string& s) {
    i32(static_cast<std::int32_t>(s.size()));
    out_.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  void f32(float v) { out_.write(reinterpret_cast<const char*>(&v), 4); }

  // One tensor: header, shape (fastest dimension first), name, then values from `value(i)`.
  void tensor(const std::string& name, std::vector<int> shape, bool half, const std::function<float(size_t)>& value) {
    i32(static_cast<std::int32_t>(shape.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? 1 : 0);
    size_t count = 1;
    for (int n : shape) {
      i32(n);
      count *= static_cast<size_t>(n);
    }
    out_.write(name.data(), static_cast<std::streamsize>(name.size()));
    std::vector<char> buffer;
    const size_t chunk = 1 << 20;
    for (size_t start = 0; start < count; start += chunk) {
      size_t n = std::min(chunk, count - start);
      buffer.resize(n * (half ? 2 : 4));
      for (size_t i = 0; i < n; ++i) {
        float v = value(start + i);
        if (half) {
          ggml_fp16_t h = ggml_fp32_to_fp16(v);
          std::memcpy(buffer.data() + i * 2, &h, 2);
        } else {
          std::memcpy(buffer.data() + i * 4, &v, 4);
        }
      }
      out_.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
  }

 private:
  std::ofstream out_;
};

// The text of ordinary token `id`: the 256 single bytes first, then short ASCII words.
std::string tokenText(int id) {
  if (id < 256) return std::string(1, static_cast<char>(id));
  return " w" + std::to_string(id);
}

// GPT-2's printable stand-in for each byte, as UTF-8.
std::string byteLevel(const std::string& bytes) {
  static std::vector<std::uint32_t> table = [] {
    std::vector<std::uint32_t> t(256);
    std::uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      t[static_cast<size_t>(b)] = printable ? static_cast<std::uint32_t>(b) : next++;
    }
    return t;
  }();
  std::string out;
  for (unsigned char b : bytes) {
    std::uint32_t c = table[b];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void writeWhisperModel(const fs::path& file, const Dimensions& d) {
  GgmlWriter w(file);
  Random random;
  const int audioContext = 1500, textContext = 448, mels = 128;
  w.i32(0x67676d6c);
  for (int v : {kVocabulary, audioContext, d.audioState, d.audioHeads, d.audioLayers, textContext, d.textState,
                d.textHeads, d.textLayers, mels, 1 /* f16 */})
    w.i32(v);
  // Mel filter bank: each filter a triangle over a few frequency bins.
  const int fftBins = 201;
  w.i32(mels);
  w.i32(fftBins);
  for (int m = 0; m < mels; ++m)
    for (int f = 0; f < fftBins; ++f) {
      double centre = 1.0 + m * (fftBins - 2) / double(mels);
      w.f32(static_cast<float>(std::max(0.0, 1.0 - std::fabs(f - centre) / 2.0) * 0.02));
    }
  w.i32(kTextVocabulary);
  for (int id = 0; id < kTextVocabulary; ++id) w.text(tokenText(id));

  auto weights = [&](float scale) { return [&random, scale](size_t) { return random.normal(scale); }; };
  auto constant = [](float v) { return [v](size_t) { return v; }; };
  const int a = d.audioState, t = d.textState;
  const float sa = 1.0f / std::sqrt(static_cast<float>(a)), st = 1.0f / std::sqrt(static_cast<float>(t));

  w.tensor("encoder.positional_embedding", {a, audioContext}, false, weights(0.02f));
  w.tensor("encoder.conv1.weight", {3, mels, a}, true, weights(0.05f));
  w.tensor("encoder.conv1.bias", {1, a}, false, constant(0));
  w.tensor("encoder.conv2.weight", {3, a, a}, true, weights(sa));
  w.tensor("encoder.conv2.bias", {1, a}, false, constant(0));
  w.tensor("encoder.ln_post.weight", {a}, false, constant(1));
  w.tensor("encoder.ln_post.bias", {a}, false, constant(0));
  // Decoder blocks get zero output projections (see below); encoder blocks are random.
  auto block = [&](const std::string& prefix, int s, float scale, bool cross) {
    auto output = [&](float outScale) {
      return cross ? std::function<float(size_t)>(constant(0)) : std::function<float(size_t)>(weights(outScale));
    };
    w.tensor(prefix + "mlp_ln.weight", {s}, false, constant(1));
    w.tensor(prefix + "mlp_ln.bias", {s}, false, constant(0));
    w.tensor(prefix + "mlp.0.weight", {s, 4 * s}, true, weights(scale));
    w.tensor(prefix + "mlp.0.bias", {4 * s}, false, constant(0));
    w.tensor(prefix + "mlp.2.weight", {4 * s, s}, true, output(scale / 2));
    w.tensor(prefix + "mlp.2.bias", {s}, false, constant(0));
    for (const std::string attention : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
      w.tensor(prefix + attention + "_ln.weight", {s}, false, constant(1));
      w.tensor(prefix + attention + "_ln.bias", {s}, false, constant(0));
      w.tensor(prefix + attention + ".query.weight", {s, s}, true, weights(scale));
      w.tensor(prefix + attention + ".query.bias", {s}, false, constant(0));
      w.tensor(prefix + attention + ".key.weight", {s, s}, true, weights(scale));
      w.tensor(prefix + attention + ".value.weight", {s, s}, true, weights(scale));
      w.tensor(prefix + attention + ".value.bias", {s}, false, constant(0));
      w.tensor(prefix + attention + ".out.weight", {s, s}, true, output(scale));
      w.tensor(prefix + attention + ".out.bias", {s}, false, constant(0));
    }
  };
  for (int i = 0; i < d.audioLayers; ++i) block("encoder.blocks." + std::to_string(i) + ".", a, sa, false);
  // The decoder is steered by position: its blocks add nothing to the residual stream (their
  // output projections are zero), each early position's embedding points strongly along one axis,
  // and a few tokens' embeddings lie on those axes. So every 30-second window decodes, whatever
  // the audio, to "<|1.00|> w1000 <|5.00|> <|endoftext|>" after detecting English, each token
  // with a probability near 1: short, deterministic segments that need no fallback.
  const int beginTimestamps = 50365;
  const int steered[] = {50259 /* <|en|> */, -1, beginTimestamps + 50, 1000, beginTimestamps + 250, 50257};
  w.tensor("decoder.positional_embedding", {t, textContext}, false, [&](size_t i) {
    size_t position = i / static_cast<size_t>(t), axis = i % static_cast<size_t>(t);
    if (position < 6 && steered[position] >= 0) return axis == position ? 100.0f : 0.0f;
    return random.normal(0.02f);
  });
  w.tensor("decoder.token_embedding.weight", {t, kVocabulary}, true, [&](size_t i) {
    int token = static_cast<int>(i / static_cast<size_t>(t));
    size_t axis = i % static_cast<size_t>(t);
    for (size_t position = 0; position < 6; ++position)
      if (steered[position] == token) return axis == position ? 2.0f : 0.0f;
    return random.normal(0.01f);
  });
  w.tensor("decoder.ln.weight", {t}, false, constant(1));
  w.tensor("decoder.ln.bias", {t}, false, constant(0));
  for (int i = 0; i < d.textLayers; ++i) block("decoder.blocks." + std::to_string(i) + ".", t, st, true);
}

void writeVoiceActivityModel(const fs::path& file, float gain) {
  GgmlWriter w(file);
  Random random;
  w.i32(0x67676d6c);
  w.text("silero-16k");
  for (int v : {6, 2, 0, 512, 64, 4}) w.i32(v);  // version, window, context, encoder layers
  const int in[] = {129, 128, 64, 64}, out[] = {128, 64, 64, 128};
  for (int i = 0; i < 4; ++i) {
    w.i32(in[i]);
    w.i32(out[i]);
    w.i32(3);
  }
  for (int v : {128, 128, 128, 1}) w.i32(v);  // LSTM input, hidden; final convolution in, out
  // An energy detector in Silero's shape: a random (but fixed) projection basis in place of the
  // STFT, non-negative convolutions, an LSTM whose cell simply holds tanh of the input, and a
  // final layer that turns that level into a speech probability. Digital silence and very quiet
  // audio come out near 0, speech near 1.
  auto positive = [&](float scale) { return [&random, scale](size_t) { return std::fabs(random.normal(scale)); }; };
  auto constant = [](float v) { return [v](size_t) { return v; }; };
  for (int i = 0; i < 4; ++i) {
    std::string prefix = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
    w.tensor(prefix + "weight", {3, in[i], out[i]}, true, positive(1.0f / std::sqrt(3.0f * in[i])));
    w.tensor(prefix + "bias", {out[i]}, false, constant(0));
  }
  // Gate rows: input, forget, cell, output, 128 each.
  w.tensor("_model.decoder.rnn.weight_ih", {128, 512}, false, [&](size_t i) {
    size_t row = i / 128;
    return row >= 256 && row < 384 ? std::fabs(random.normal(gain)) : 0.0f;
  });
  w.tensor("_model.decoder.rnn.weight_hh", {128, 512}, false, constant(0));
  w.tensor("_model.decoder.rnn.bias_ih", {512}, false, [](size_t row) {
    if (row < 128) return 10.0f;   // input gate open
    if (row < 256) return -10.0f;  // forget gate closed: no memory between frames
    if (row < 384) return 0.0f;
    return 10.0f;                  // output gate open
  });
  w.tensor("_model.decoder.rnn.bias_hh", {512}, false, constant(0));
  w.tensor("_model.decoder.decoder.2.weight", {128, 1}, true, constant(0.2f));
  w.tensor("_model.decoder.decoder.2.bias", {1}, false, constant(-4.0f));
  w.tensor("_model.stft.forward_basis_buffer", {256, 1, 258}, true, [&](size_t) { return random.normal(0.05f); });
}

void writeTokenizer(const fs::path& folder, const std::vector<std::string>& languages) {
  fs::create_directories(folder);
  {
    std::ofstream vocab(folder / "vocab.json", std::ios::binary);
    vocab << "{";
    for (int id = 0; id < kTextVocabulary; ++id) vocab << (id ? "," : "") << jsonString(byteLevel(tokenText(id))) << ":" << id;
    vocab << "}\n";
  }
  std::vector<std::string> added = {"<|endoftext|>", "<|startoftranscript|>"};
  for (const std::string& code : languages) added.push_back("<|" + code + "|>");
  for (const char* s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                        "<|notimestamps|>"})
    added.push_back(s);
  for (int i = 0; i <= 1500; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "<|%.2f|>", i * 0.02);
    added.push_back(stamp);
  }
  std::ofstream tokens(folder / "added_tokens.json", std::ios::binary);
  tokens << "{";
  for (size_t i = 0; i < added.size(); ++i)
    tokens << (i ? "," : "") << jsonString(added[i]) << ":" << (kTextVocabulary + static_cast<int>(i));
  tokens << "}\n";
  // The remaining files of a tokenizer folder; the program reads only the two above.
  for (const char* name : {"config.json", "normalizer.json", "preprocessor_config.json", "special_tokens_map.json",
                           "tokenizer.json", "tokenizer_config.json"})
    std::ofstream(folder / name, std::ios::binary) << "{}\n";
  std::ofstream(folder / "merges.txt", std::ios::binary) << "#version: 0.2\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: make_speech_test_model OUTPUT_FOLDER [--dimensions tiny|large-v3-turbo] [--vad-gain G]\n";
    return 2;
  }
  fs::path output = argv[1];
  Dimensions dimensions{64, 2, 1, 64, 2, 1};
  float gain = 0.05f;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dimensions" && i + 1 < argc) {
      std::string value = argv[++i];
      if (value == "large-v3-turbo") {
        dimensions = {1280, 20, 32, 1280, 20, 4};
      } else if (value != "tiny") {
        std::cerr << "unknown dimensions " << value << "\n";
        return 2;
      }
    } else if (arg == "--vad-gain" && i + 1 < argc) {
      gain = std::stof(argv[++i]);
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  // The 100 language codes of large-v3, in the engine's order.
  std::vector<std::string> languages;
  {
    const char* codes =
        "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr bg lt la "
        "mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn yo so af oc ka be "
        "tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su yue";
    std::string all = codes, code;
    for (char c : all + " ") {
      if (c == ' ') {
        if (!code.empty()) languages.push_back(code);
        code.clear();
      } else {
        code += c;
      }
    }
  }
  if (languages.size() != kLanguages) {
    std::cerr << "language table has " << languages.size() << " entries\n";
    return 1;
  }
  try {
    fs::create_directories(output / "model");
    writeWhisperModel(output / "model" / "ggml-test.bin", dimensions);
    writeVoiceActivityModel(output / "model" / "ggml-silero-test.bin", gain);
    writeTokenizer(output / "tokenizer", languages);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
