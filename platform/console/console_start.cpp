// The console's start: the backend (headless or terminal) and the speaker
// that the host options ask for, attached to the console core. Kept apart
// from the core, which the backends themselves use.
#include "platform/console/console_start.h"

#include <memory>
#include <string>

#include "platform/console/backend.h"
#include "platform/pc.h"
#include "platform/run/end.h"
#include "platform/run/options.h"
#include "platform/run/repair_hint.h"

std::unique_ptr<SpeakerSink> MakeSpeakerSink(const std::string& spec,
                                             std::string& error) {
  if (spec == "none") return MakeSilentSpeaker();
  if (spec.rfind("wav:", 0) == 0 && spec.size() > 4)
    return MakeWavSpeaker(spec.substr(4), error);
  if (spec == "live") return MakeLiveSpeaker(error);
  error = "unknown sound output '" + spec + "' (use none, wav:FILE or live)";
  return nullptr;
}

bool StartConsole(const HostOptions& options, ConsoleKind kind,
                  std::string& error) {
  SetRepairCommand(RepairCommandLine(options.command_words));
  BeginConsole();
  std::unique_ptr<SpeakerSink> speaker = MakeSpeakerSink(options.sound, error);
  if (!speaker) return false;
  std::unique_ptr<ConsoleBackend> backend =
      kind == ConsoleKind::Terminal ? MakeTerminalBackend(options, ThePc().end, error)
                                    : MakeHeadlessBackend(options, error);
  if (!backend) return false;
  AttachConsole(std::move(backend), std::move(speaker));
  return true;
}
