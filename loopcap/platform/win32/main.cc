#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/run_sequence.h"
#include "platform/win32/win32_platform.h"

int wmain(int argc, wchar_t** argv) {
  // Status lines end in a single "\n": the C runtime's text mode would write "\r\n".
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::u16string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));

  static loopcap::win32::Win32AudioPlatform audio;
  static loopcap::win32::Win32Process process;
  static loopcap::win32::Win32PerformanceCounter counter;
  loopcap::LoopcapPlatform platform{
      &process, &process,
      loopcap::CaptureServices{&audio, &counter,
                               [] { return loopcap::CreatePlatformResamplerTransform(); }},
      [] { return loopcap::NewAudioProcessing(); }, &loopcap::WasapiBackend()};
  platform.stop_on_stdin_line = true;
  return loopcap::RunLoopcap(args, platform);
}
