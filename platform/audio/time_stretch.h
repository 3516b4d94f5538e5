#pragma once
// Plays mono audio faster or slower without changing its pitch: waveform-similarity overlap-add
// (WSOLA). Frames of 30 ms are taken from the input at the tempo's pace and overlapped at a fixed
// pace in the output; each frame is moved by up to 10 ms to where it continues the previous one
// best, so periodic sound (a voice, a tone) joins without a beat. At tempo 1 the input passes
// through untouched. Output length is the input's divided by the tempo, to the frame.
#include <cstdint>
#include <vector>

namespace sonvella::audio {

class TimeStretch {
 public:
  explicit TimeStretch(int sampleRate, double tempo = 1);

  double tempo() const { return tempo_; }
  // Starts a new stream at `tempo` (greater than 0): what was pushed and not pulled is dropped.
  void reset(double tempo);
  void reset() { reset(tempo_); }

  void push(const float* samples, std::int64_t frames);
  // No more input: the rest comes out, and the stream ends after round(input / tempo) frames.
  void finish();
  // Up to `frames` frames of output; fewer when more input is needed first.
  std::int64_t pull(float* out, std::int64_t frames);
  // Frames that can be pulled now.
  std::int64_t available() const { return static_cast<std::int64_t>(out_.size() - outRead_); }
  // Finished and every frame pulled.
  bool drained() const { return finished_ && available() == 0; }

 private:
  // Overlap-adds every frame whose input is there (all of them once finished).
  void process();
  float input(std::int64_t at) const;
  std::int64_t bestStart(std::int64_t nominal) const;

  int frame_;   // frame length
  int hop_;     // output hop: half a frame
  int search_;  // how far a frame may move either way
  std::vector<float> window_;
  double tempo_ = 1;

  std::vector<float> in_;
  std::int64_t inBase_ = 0;   // stream index of in_[0]
  std::int64_t inTotal_ = 0;  // frames pushed
  std::vector<float> acc_;    // the output still being added to, one frame long
  std::vector<float> out_;
  std::size_t outRead_ = 0;
  std::int64_t frames_ = 0;    // frames overlap-added so far
  std::int64_t previous_ = 0;  // input start of the last frame
  std::int64_t produced_ = 0;  // output frames made
  bool finished_ = false;
};

}  // namespace sonvella::audio
