// Speaker outputs: a WAV recording of every tone on the machine's time
// line, and (not in this build) the host's sound device.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/backend.h"

namespace {

constexpr int kSampleRate = 22050;
constexpr uint8_t kSilence = 128;  // 8-bit unsigned PCM
constexpr int kAmplitude = 48;

void PutLe(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Mono 8-bit PCM. Samples are rendered up to each tone change as it
// happens, so the file grows with the run and memory stays small; the
// sizes in the header are filled in at the end.
class WavSpeaker : public SpeakerSink {
 public:
  WavSpeaker(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {
    uint8_t header[44] = {};
    WriteHeader(header, 0);
    std::fwrite(header, 1, sizeof header, f_);
  }
  ~WavSpeaker() override {
    if (f_) std::fclose(f_);
  }

  void ToneOn(int hz, int64_t at_ms) override {
    RenderTo(at_ms);
    hz_ = hz;
  }
  void ToneOff(int64_t at_ms) override {
    RenderTo(at_ms);
    hz_ = 0;
  }
  void Finish(int64_t at_ms) override {
    if (!f_) return;
    // Silence after the last tone is not kept.
    if (hz_) RenderTo(at_ms);
    hz_ = 0;
    uint8_t header[44];
    WriteHeader(header, static_cast<uint32_t>(samples_));
    bool ok = std::fflush(f_) == 0 && std::fseek(f_, 0, SEEK_SET) == 0 &&
              std::fwrite(header, 1, sizeof header, f_) == sizeof header;
    ok = std::fclose(f_) == 0 && ok;
    f_ = nullptr;
    if (!ok) std::fprintf(stderr, "kvardelo: cannot write the sound file %s\n",
                          path_.c_str());
  }

 private:
  static void WriteHeader(uint8_t* h, uint32_t samples) {
    std::memcpy(h, "RIFF", 4);
    PutLe(h + 4, 36 + samples, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe(h + 16, 16, 4);           // format chunk size
    PutLe(h + 20, 1, 2);            // PCM
    PutLe(h + 22, 1, 2);            // mono
    PutLe(h + 24, kSampleRate, 4);
    PutLe(h + 28, kSampleRate, 4);  // bytes per second
    PutLe(h + 32, 1, 2);            // block align
    PutLe(h + 34, 8, 2);            // bits per sample
    std::memcpy(h + 36, "data", 4);
    PutLe(h + 40, samples, 4);
  }

  void RenderTo(int64_t at_ms) {
    if (!f_) return;
    const int64_t target = at_ms * kSampleRate / 1000;
    uint8_t block[4096];
    while (samples_ < target) {
      const int64_t n = std::min<int64_t>(target - samples_, sizeof block);
      for (int64_t i = 0; i < n; ++i) {
        if (hz_ == 0) {
          block[i] = kSilence;
          continue;
        }
        // A square wave, as the PC speaker makes it; the phase runs on
        // across tone changes so that no click is added.
        phase_ += static_cast<double>(hz_) / kSampleRate;
        if (phase_ >= 1.0) phase_ -= static_cast<int>(phase_);
        block[i] = static_cast<uint8_t>(phase_ < 0.5 ? kSilence + kAmplitude
                                                     : kSilence - kAmplitude);
      }
      std::fwrite(block, 1, static_cast<size_t>(n), f_);
      samples_ += n;
    }
  }

  std::FILE* f_;
  std::string path_;
  int hz_ = 0;
  double phase_ = 0;
  int64_t samples_ = 0;
};

}  // namespace

std::unique_ptr<SpeakerSink> MakeWavSpeaker(const std::string& file,
                                            std::string& error) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) {
    error = "cannot write the sound file " + file;
    return nullptr;
  }
  return std::make_unique<WavSpeaker>(f, file);
}

std::unique_ptr<SpeakerSink> MakeLiveSpeaker(std::string& error) {
  error = "live sound is not available in this build";
  return nullptr;
}
