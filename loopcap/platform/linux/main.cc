// loopcap on Linux: the same program over PulseAudio, POSIX files and signals.
#include <string>
#include <vector>

#include "app/run_sequence.h"
#include "platform/linux/linux_process.h"
#include "platform/linux/posix_output.h"
#include "platform/linux/pulse_connection.h"
#include "ports/audio_processing_port.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(loopcap::linux_audio::Utf8ToUtf16(argv[i]));

  static loopcap::linux_audio::PulseAudioPlatform audio;
  static loopcap::linux_audio::LinuxProcess process;
  static loopcap::linux_audio::PosixOutputPort output;
  static loopcap::linux_audio::MonotonicCounter counter;
  loopcap::LoopcapPlatform platform{
      &process, &output,
      loopcap::CaptureServices{&audio, &counter,
                               [] { return loopcap::CreatePlatformResamplerTransform(); }},
      [] { return loopcap::NewAudioProcessing(); }, &loopcap::PulseAudioBackend()};
  platform.stop_on_stdin_line = true;
  platform.no_wait_output = &output;
  return loopcap::RunLoopcap(args, platform);
}
