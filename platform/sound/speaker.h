// The PC speaker's outputs, which the console core sounds its tones into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The PC speaker's output. Times are machine time since the start
// (MachineElapsedMs), so a recording follows the machine clock.
class SpeakerSink {
 public:
  virtual ~SpeakerSink() = default;
  virtual void ToneOn(int hz, int64_t at_ms) = 0;
  virtual void ToneOff(int64_t at_ms) = 0;
  // The end of the run: a tone still sounding ends here. Returns the host
  // error line of an output that could not be written, else "".
  virtual std::string Finish(int64_t at_ms) {
    (void)at_ms;
    return "";
  }
};
// The two real outputs: a WAV recording of every tone and silence on the
// machine's time line, and the host's sound device.
std::unique_ptr<SpeakerSink> MakeWavSpeaker(const std::string& file,
                                            std::string& error);
std::unique_ptr<SpeakerSink> MakeLiveSpeaker(std::string& error);
