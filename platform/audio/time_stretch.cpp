/*
 * Stretches mono audio in time by overlap-adding windowed frames, read from the input at one pace
 * and written at another. push() fills in_, process() places each frame with bestStart(), sums it
 * into acc_ and moves the completed half to out_, from which pull() reads. Positions count from
 * the start of the stream, and inBase_ marks where in_ now begins. At tempo 1 push() feeds out_
 * directly. After finish(), pushes are ignored until reset().
 */
#include "platform/audio/time_stretch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace sonvella::audio {

// At 24000 Hz the frame is 720, the hop 360 and the search 240. Doubling a rounded half keeps the
// frame even, so its halves overlap exactly. frame_ must stay declared before hop_ and window_,
// which are computed from it.
TimeStretch::TimeStretch(int sampleRate, double tempo)
    : frame_(2 * static_cast<int>(std::lround(sampleRate * 0.015))),
      hop_(frame_ / 2),
      search_(static_cast<int>(std::lround(sampleRate * 0.010))),
      window_(static_cast<std::size_t>(frame_)) {
  // Periodic Hann: a frame's falling half and the next one's rising half add up to 1.
  for (int i = 0; i < frame_; ++i)
    window_[static_cast<std::size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / frame_));
  reset(tempo);
}

void TimeStretch::reset(double tempo) {
  // Written as !(tempo > 0) so that NaN is refused too. The check precedes any change, so a
  // refused reset leaves the running stream as it was.
  if (!(tempo > 0) || !std::isfinite(tempo)) throw std::invalid_argument("tempo must be a positive number");
  tempo_ = tempo;
  in_.clear();
  inBase_ = inTotal_ = 0;
  acc_.assign(static_cast<std::size_t>(frame_), 0.0f);
  out_.clear();
  outRead_ = 0;
  frames_ = previous_ = produced_ = 0;
  finished_ = false;
}

void TimeStretch::push(const float* samples, std::int64_t frames) {
  if (frames <= 0 || finished_) return;
  inTotal_ += frames;
  if (tempo_ == 1) {
    out_.insert(out_.end(), samples, samples + frames);
    return;
  }
  in_.insert(in_.end(), samples, samples + frames);
  process();
}

void TimeStretch::finish() {
  if (finished_) return;
  finished_ = true;
  if (tempo_ != 1) process();
}

std::int64_t TimeStretch::pull(float* out, std::int64_t frames) {
  const std::int64_t n = std::min(frames, available());
  if (n <= 0) return 0;
  std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(outRead_), n, out);
  outRead_ += static_cast<std::size_t>(n);
  if (outRead_ == out_.size()) {
    out_.clear();
    outRead_ = 0;
  }
  return n;
}

float TimeStretch::input(std::int64_t at) const {
  // Past the end of a finished stream the input is silence.
  if (at < inBase_ || at >= inTotal_) return 0.0f;
  return in_[static_cast<std::size_t>(at - inBase_)];
}

// The start within `search_` of `nominal` whose first half frame is most like the half frame that
// would have followed the previous frame (normalised cross-correlation).
std::int64_t TimeStretch::bestStart(std::int64_t nominal) const {
  const std::int64_t natural = previous_ + hop_;
  const std::int64_t lo = std::max(nominal - search_, inBase_);
  const std::int64_t hi = std::max(nominal + search_, lo);
  const std::int64_t from = std::min(lo, natural);
  std::vector<float> span(static_cast<std::size_t>(std::max(hi, natural) + hop_ - from));
  for (std::size_t i = 0; i < span.size(); ++i) span[i] = input(from + static_cast<std::int64_t>(i));
  const float* reference = span.data() + (natural - from);

  std::int64_t best = std::clamp(nominal, lo, hi);
  double bestScore = -std::numeric_limits<double>::infinity();
  double energy = 0;
  const float* candidate = span.data() + (lo - from);
  for (int i = 0; i < hop_; ++i) energy += double(candidate[i]) * candidate[i];
  for (std::int64_t c = lo; c <= hi; ++c, ++candidate) {
    float correlation = 0;
    for (int i = 0; i < hop_; ++i) correlation += reference[i] * candidate[i];
    const double score = correlation / std::sqrt(energy + 1e-9);
    // Ties (silence) keep the nominal place.
    if (score > bestScore || (score == bestScore && c == nominal)) {
      bestScore = score;
      best = c;
    }
    // Slides the energy by one sample instead of summing anew; the floor at 0 keeps rounding
    // errors out of the square root. At c == hi the next sample may lie past the end of span.
    if (c < hi) energy = std::max(0.0, energy + double(candidate[hop_]) * candidate[hop_] - double(candidate[0]) * candidate[0]);
  }
  return best;
}

void TimeStretch::process() {
  const double analysisHop = hop_ * tempo_;
  const std::int64_t target = finished_ ? std::llround(double(inTotal_) / tempo_) : std::numeric_limits<std::int64_t>::max();
  while (produced_ < target) {
    const std::int64_t nominal = std::llround(double(frames_) * analysisHop);
    if (!finished_) {
      // Waits for all that the search and the frame could read, so the push sizes do not change
      // the result. At 24000 Hz and tempo 1.5 the second frame has nominal 540 and needs max(780,
      // 360) + 720 = 1500 frames.
      const std::int64_t needed = frames_ == 0 ? nominal + frame_ : std::max<std::int64_t>(nominal + search_, previous_ + hop_) + frame_;
      if (inTotal_ < needed) break;
    }
    const std::int64_t start = frames_ == 0 ? nominal : bestStart(nominal);
    // The first frame enters at full strength: nothing before it to fade from.
    for (int i = 0; i < frame_; ++i)
      acc_[static_cast<std::size_t>(i)] += (frames_ == 0 && i < hop_ ? 1.0f : window_[static_cast<std::size_t>(i)]) * input(start + i);
    // Later frames add nothing to the first half, so it can go out. At 24000 Hz, 1000 frames at
    // tempo 1.5 have a target of 667: one hop of 360, then 307.
    const std::int64_t emit = std::min<std::int64_t>(hop_, target - produced_);
    out_.insert(out_.end(), acc_.begin(), acc_.begin() + emit);
    std::copy(acc_.begin() + hop_, acc_.end(), acc_.begin());
    std::fill(acc_.begin() + (frame_ - hop_), acc_.end(), 0.0f);
    produced_ += emit;
    previous_ = start;
    ++frames_;
    // Nothing before the next frame's earliest read is needed again.
    const std::int64_t keep = std::min<std::int64_t>(std::llround(double(frames_) * analysisHop) - search_, previous_ + hop_);
    // Erasing moves the rest of in_, so it waits for 8192 frames. At a high tempo keep can lie
    // beyond the input pushed so far, hence the limit to what in_ holds.
    if (keep - inBase_ >= 8192) {
      const std::int64_t drop = std::min<std::int64_t>(keep - inBase_, static_cast<std::int64_t>(in_.size()));
      in_.erase(in_.begin(), in_.begin() + drop);
      inBase_ += drop;
    }
  }
}

}  // namespace sonvella::audio
