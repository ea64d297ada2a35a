// The process set-up the Win32 adapters expect from the run sequence: COM in the
// multithreaded apartment and Media Foundation started.
#include <windows.h>
// clang-format off
#include <mfapi.h>
// clang-format on

#include <gtest/gtest.h>

#include "resampler_contract.h"

namespace loopcap {

bool ResamplerKnownToRefuseSurround() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace loopcap

namespace {

class ComEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
    ASSERT_GE(MFStartup(MF_VERSION, MFSTARTUP_FULL), 0);
  }
  void TearDown() override {
    MFShutdown();
    CoUninitialize();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ComEnvironment);
  return RUN_ALL_TESTS();
}
