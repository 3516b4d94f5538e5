#pragma once
// The local transcriber's core: one audio segment file in, segments with recording times out,
// decoded by the Whisper engine from the installed model folder, strictly offline.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "offline-transcription/speech_model.h"
#include "platform/speech/speech_engine.h"
#include "platform/speech/whisper_vocabulary.h"

namespace sonvella {

// One audio file of a recording: its place in the manifest and in the recording's time.
struct LocalAudioInput {
  std::filesystem::path path;
  int index = 0;
  double startSeconds = 0;     // offset of the file in the recording
  double durationSeconds = 0;  // length of the file
};

// A transcribed segment, times in seconds from the start of the recording.
struct LocalTranscriptSegment {
  int sourceIndex = 0;
  double startSeconds = 0;
  double endSeconds = 0;
  std::string text;  // trimmed, never empty
  std::optional<double> averageLogProbability;
  std::optional<double> noSpeechProbability;
  bool requiresReview = false;

  bool operator==(const LocalTranscriptSegment&) const = default;
};

// The engine's segment as a transcript segment of the recording; nullopt when its text is blank.
std::optional<LocalTranscriptSegment> convertEngineSegment(const speech::EngineSegment& segment,
                                                           const LocalAudioInput& file);

// The special tokens the decoder relies on, as identifiers of the local tokenizer.
struct WhisperSpecialTokens {
  int32_t endToken, englishToken, noSpeechToken, noTimestampsToken, specialTokenBegin, startOfPreviousToken,
      startOfTranscriptToken, timeTokenBegin, transcribeToken, translateToken, whitespaceToken;
};

// The tokenizer read from the installed tokenizer folder, with the special tokens checked.
struct OfflineWhisperTokenizer {
  speech::WhisperVocabulary base;
  WhisperSpecialTokens specialTokens;
  std::set<int32_t> allLanguageTokens;

  // BridgeError modelIntegrity when a required special token is missing from the vocabulary.
  static OfflineWhisperTokenizer build(speech::WhisperVocabulary base, const std::vector<std::string>& languageCodes);

  struct Word {
    std::string text;
    std::vector<int32_t> tokens;
  };
  // Groups identifiers into words: a word ends as soon as its tokens decode to whole characters.
  std::vector<Word> splitToWordTokens(const std::vector<int32_t>& ids) const;
};

class LocalTranscriber {
 public:
  explicit LocalTranscriber(LocalSpeechModel model, speech::DecodingOptions options = {});
  ~LocalTranscriber();

  // Transcribes one file. `checkCanceled` throws to stop; it runs before loading, before and
  // after decoding, and from the engine while it decodes (possibly on the engine's threads), so a
  // cancel stops decoding within moments. The engine is loaded on the first call and kept.
  // BridgeError modelNotReady / modelIntegrity for a missing or damaged model; audio and engine
  // errors pass through.
  std::vector<LocalTranscriptSegment> transcribeFile(const LocalAudioInput& file,
                                                     const std::function<void()>& checkCanceled);

  const LocalSpeechModel& model() const { return model_; }

 private:
  void loadEngine();

  LocalSpeechModel model_;
  speech::DecodingOptions options_;
  std::unique_ptr<speech::OfflineSpeechEngine> engine_;
  std::optional<OfflineWhisperTokenizer> tokenizer_;
};

}  // namespace sonvella
